// The sliding-window streaming recogniser over one hour of coded audio (tests/support/
// CodedSpeech: a word every 15 frames) with the `streaming` preset and trivial scripted models:
//  - "recognizer_over_bare": the recogniser's CPU time per window (conversion of 0.8 s input
//    buffers, window cutting, the engine's streaming entry, result assembly, transcript rule,
//    updates) against the engine's bare transcribeStreamingChunk over the same windows with the
//    same previous tokens, made in the same program (goal: at most 1.2). CPU time, so that a
//    busy machine does not skew the ratio: the process's while the host waits for a window
//    (its own thread is idle then), the calling thread's for the bare entry.
//  - "peak_growth_MiB": the process's peak resident memory after the hour against the peak after
//    a ten-minute stream run first the same way (goal: under 16 MiB).
// The host feeds the recogniser a window's worth of audio at a time and waits for its update, so
// the input never queues up; the next batch is generated while the recogniser waits for it.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "MachTaskSelfWrapper/MachTaskSelfWrapper.hpp"
#include "Platform/Runtime/TaskMemory.hpp"
#include "Tessaro/ASR/AsrManager.hpp"
#include "Tessaro/ASR/Streaming/StreamingAsrManager.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/CodedSpeech.hpp"
#include "tests/support/ScriptedStreamingEngines.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/TemporaryHome.hpp"

using testing_support::CodedSpeech;
using testing_support::TransducerModelBuilder;
using testing_support::processSeconds;
using testing_support::threadSeconds;

namespace {

constexpr std::int64_t kFrameSamples = 1280;
constexpr std::int64_t kSpacing = 15;  // frames between words
constexpr std::int64_t kFirstWordFrame = 4;
constexpr std::int64_t kBufferSamples = 12800;  // 0.8 s, whole frames

double peakMiB() {
  const auto memory = platform::taskMemory(get_current_task_port());
  return memory ? static_cast<double>(memory->peakResidentBytes) / (1024.0 * 1024.0) : 0.0;
}

// Coded speech of stream samples [from, to): word (k mod 63) on the two frames from 4 + 15k.
std::vector<float> speechAudio(std::int64_t from, std::int64_t to) {
  const std::int64_t firstFrame = from / kFrameSamples;
  const std::int64_t frames = (to - firstFrame * kFrameSamples + kFrameSamples - 1) / kFrameSamples;
  std::vector<int> codes(static_cast<std::size_t>(frames), 0);
  for (std::int64_t i = 0; i < frames; ++i) {
    const std::int64_t offset = firstFrame + i - kFirstWordFrame;
    if (offset >= 0 && offset % kSpacing < 2) codes[static_cast<std::size_t>(i)] = 64 + static_cast<int>(offset / kSpacing % 63);
  }
  auto samples = TransducerModelBuilder::codedAudio(codes, static_cast<std::size_t>(frames * kFrameSamples));
  samples.resize(static_cast<std::size_t>(to - firstFrame * kFrameSamples));
  samples.erase(samples.begin(), samples.begin() + (from - firstFrame * kFrameSamples));
  return samples;
}

struct Window {
  std::int64_t start;
  std::int64_t end;
  bool last;
};

// The windows the recogniser cuts from `total` samples: `streamed` full windows while the
// stream runs, then the flush.
struct Layout {
  std::vector<Window> windows;
  std::size_t streamed = 0;
};

Layout windowsOf(const tessaro::StreamingAsrConfig& config, std::int64_t total) {
  const std::int64_t c = config.chunkSamples(), l = config.leftContextSamples(), r = config.rightContextSamples();
  Layout layout;
  std::int64_t position = 0;
  for (; position + c + r <= total; position += c) {
    layout.windows.push_back({std::max<std::int64_t>(0, position - l), position + c + r, false});
  }
  layout.streamed = layout.windows.size();
  while (position < total) {
    const std::int64_t n = std::min(total - position, c);
    layout.windows.push_back({std::max<std::int64_t>(0, position - l), position + n, position + n >= total});
    position += n;
  }
  return layout;
}

// CPU seconds the recogniser takes over `seconds` of speech, fed one window's worth at a time.
double runRecognizer(const tessaro::AsrModels& models, std::int64_t seconds, std::size_t* windowCount) {
  const auto config = tessaro::StreamingAsrConfig::streaming();
  const std::int64_t total = seconds * 16000;
  const auto layout = windowsOf(config, total);
  auto recognizer = tessaro::StreamingAsrManager::create(config);
  recognizer->start(models, tessaro::AudioSource::microphone);
  auto updates = recognizer->transcriptionUpdates();
  std::int64_t pushed = 0;
  // The buffers up to stream position `end`, generated while the recogniser works.
  const auto generate = [&](std::int64_t end) {
    std::vector<platform::audio::AudioPCMBuffer> batch;
    for (; pushed < end; pushed = std::min(end, pushed + kBufferSamples)) {
      batch.push_back(testing_support::monoBuffer(speechAudio(pushed, std::min(end, pushed + kBufferSamples))));
    }
    return batch;
  };
  double elapsed = 0;
  for (std::size_t k = 0; k < layout.streamed; ++k) {
    auto batch = generate(layout.windows[k].end);
    const double start = processSeconds();
    for (auto& buffer : batch) recognizer->streamAudio(std::move(buffer));
    benchmark::DoNotOptimize(updates->next());  // window k is done
    elapsed += processSeconds() - start;
  }
  auto rest = generate(total);
  const double start = processSeconds();
  for (auto& buffer : rest) recognizer->streamAudio(std::move(buffer));
  benchmark::DoNotOptimize(recognizer->finish());
  elapsed += processSeconds() - start;
  *windowCount = layout.windows.size();
  return elapsed;
}

// CPU seconds of the engine's bare streaming entry over the same windows.
double runBare(const tessaro::AsrModels& models, std::int64_t seconds) {
  const auto config = tessaro::StreamingAsrConfig::streaming();
  tessaro::AsrManager manager(config.asrConfig());
  manager.initialize(models);
  manager.resetDecoderState(tessaro::AudioSource::microphone);
  std::vector<std::int64_t> tokens;
  double elapsed = 0;
  for (const auto& window : windowsOf(config, seconds * 16000).windows) {
    const auto samples = speechAudio(window.start, window.end);
    const double start = threadSeconds();
    const auto result = manager.transcribeStreamingChunk(samples, tessaro::AudioSource::microphone, tokens, window.last);
    elapsed += threadSeconds() - start;
    tokens.insert(tokens.end(), result.tokens.begin(), result.tokens.end());
  }
  return elapsed;
}

void StreamingRecognizerHour(benchmark::State& state) {
  testing_support::TemporaryFolder folder;
  const auto modelFolder = folder.path() / tessaro::AsrModels::defaultCacheDirectory().filename();
  CodedSpeech().models().writeModelSet(modelFolder);
  const auto models = tessaro::AsrModels::load(modelFolder);
  for (auto _ : state) {
    std::size_t windows = 0;
    runRecognizer(models, 600, &windows);
    const double peakTenMinutes = peakMiB();
    const double recognizer = runRecognizer(models, 3600, &windows);
    const double peakHour = peakMiB();
    const double bare = runBare(models, 3600);
    state.counters["windows"] = static_cast<double>(windows);
    state.counters["recognizer_ms_per_window"] = 1000 * recognizer / static_cast<double>(windows);
    state.counters["bare_ms_per_window"] = 1000 * bare / static_cast<double>(windows);
    state.counters["recognizer_over_bare"] = recognizer / bare;
    state.counters["peak_10min_MiB"] = peakTenMinutes;
    state.counters["peak_1h_MiB"] = peakHour;
    state.counters["peak_growth_MiB"] = peakHour - peakTenMinutes;
    testing_support::recordGoal(state, "StreamingRecognizerHour", "recognizer_over_bare", testing_support::Goal::atMost, 1.2);
    testing_support::recordGoal(state, "StreamingRecognizerHour", "peak_growth_MiB", testing_support::Goal::atMost, 16);
  }
}
BENCHMARK(StreamingRecognizerHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
