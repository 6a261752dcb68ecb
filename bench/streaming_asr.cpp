// The sliding-window streaming recogniser over coded audio (tests/support/CodedSpeech: a word
// every 15 frames) with the `streaming` preset, against the engine's bare transcribeStreamingChunk
// over the same windows with the same previous tokens, made in the same program. The recogniser
// adds the conversion of 0.8 s input buffers, window cutting, result assembly, the transcript
// rule and the updates. CPU time, so that a busy machine does not skew the figures: the
// process's while the host waits for a window (its own thread is idle then), the calling
// thread's for the bare entry. With real-size models the bare entry takes each window right
// after the recogniser, so that both see the same machine load over the seconds a window takes;
// with the trivial ones (about a millisecond a window, where the caches a thread finds matter
// more) it takes them all after the recogniser's stream. In two model sizes (argument real_size):
//  - trivial (0), one hour: the scripted models' few ops, so the difference is the recogniser's
//    own fixed cost, "overhead_us_per_window" (goal: at most 1000 us per window of 11 s of new
//    audio, under a ten-thousandth of real time). What it pays for is what a live recogniser
//    must do: each of the window's 19 input buffers is handed to the recogniser's own task
//    (a wake-up each) and converted, the window is copied out of the sample buffer, the buffer
//    is trimmed, and the result gets its text, timings and update; on a busy machine the
//    figure wanders between about 150 and 600 us. And "peak_growth_MiB": the process's peak resident memory after the hour against
//    the peak after a ten-minute stream run first the same way (goal: under 16 MiB).
//  - real-size (1), 30 s (three windows): the models also carry matrix work of the real
//    network's size (TransducerModelBuilder::realSizeWork: a 0.6B-parameter transducer, about
//    230 GFLOP of encoder per 15 s window, whatever part of it is new audio, since the engine
//    pads every window to the model's 15 s), and "recognizer_over_bare" weighs the recogniser
//    against it (goal: at most 1.1).
// The host feeds the recogniser a window's worth of audio at a time and waits for its update, so
// the input never queues up; the next batch is generated while the recogniser waits for it.
#include <benchmark/benchmark.h>

#include <sched.h>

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

// While alive, keeps the calling thread, and the threads it starts, on the processor it runs on:
// the recogniser's thread and the bare entry then share one core and its caches, so that a
// neighbour busy on another core (or on its sibling) does not weigh on one side only. Without
// it, the ratio of the real-size case wandered between 1.02 and 1.07 with the work unchanged.
class OneProcessor {
 public:
  OneProcessor() {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof(one), &one);
  }
  ~OneProcessor() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t saved_{};
};

// The engine's bare streaming entry over the windows the recogniser cuts, one at a time, in
// the calling thread's CPU seconds.
class BareEngine {
 public:
  explicit BareEngine(const tessaro::AsrModels& models) : manager_(tessaro::StreamingAsrConfig::streaming().asrConfig()) {
    manager_.initialize(models);
    manager_.resetDecoderState(tessaro::AudioSource::microphone);
  }

  void run(const Window& window) {
    const auto samples = speechAudio(window.start, window.end);
    const double start = threadSeconds();
    const auto result = manager_.transcribeStreamingChunk(samples, tessaro::AudioSource::microphone, tokens_, window.last);
    seconds += threadSeconds() - start;
    tokens_.insert(tokens_.end(), result.tokens.begin(), result.tokens.end());
  }

  double seconds = 0;

 private:
  tessaro::AsrManager manager_;
  std::vector<std::int64_t> tokens_;
};

// CPU seconds the recogniser takes over `seconds` of speech, fed one window's worth at a time.
// With `bare`, each window also goes through the bare entry once the recogniser is done with it,
// so that both see the same machine load.
double runRecognizer(const tessaro::AsrModels& models, std::int64_t seconds, std::size_t* windowCount,
                     BareEngine* bare = nullptr) {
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
    if (bare != nullptr) bare->run(layout.windows[k]);
  }
  auto rest = generate(total);
  const double start = processSeconds();
  for (auto& buffer : rest) recognizer->streamAudio(std::move(buffer));
  benchmark::DoNotOptimize(recognizer->finish());
  elapsed += processSeconds() - start;
  for (std::size_t k = layout.streamed; bare != nullptr && k < layout.windows.size(); ++k) bare->run(layout.windows[k]);
  *windowCount = layout.windows.size();
  return elapsed;
}

void StreamingRecognizer(benchmark::State& state) {
  const std::int64_t seconds = state.range(0);
  const bool realSize = state.range(1) != 0;
  testing_support::TemporaryFolder folder;
  const auto modelFolder = folder.path() / tessaro::AsrModels::defaultCacheDirectory().filename();
  auto builder = CodedSpeech().models();
  if (realSize) builder.work(TransducerModelBuilder::realSizeWork());
  builder.writeModelSet(modelFolder);
  const auto models = tessaro::AsrModels::load(modelFolder);
  const OneProcessor oneProcessor;
  for (auto _ : state) {
    std::size_t windows = 0;
    // The real-size models' weights would hide the stream's own growth: no memory figures there.
    if (!realSize) runRecognizer(models, 600, &windows);
    const double peakTenMinutes = peakMiB();
    BareEngine bareEngine(models);
    const double recognizer = runRecognizer(models, seconds, &windows, realSize ? &bareEngine : nullptr);
    const double peakAfter = peakMiB();
    if (!realSize) {
      for (const auto& window : windowsOf(tessaro::StreamingAsrConfig::streaming(), seconds * 16000).windows) bareEngine.run(window);
    }
    const double bare = bareEngine.seconds;
    state.counters["windows"] = static_cast<double>(windows);
    state.counters["recognizer_ms_per_window"] = 1000 * recognizer / static_cast<double>(windows);
    state.counters["bare_ms_per_window"] = 1000 * bare / static_cast<double>(windows);
    state.counters["recognizer_over_bare"] = recognizer / bare;
    state.counters["overhead_us_per_window"] = 1e6 * (recognizer - bare) / static_cast<double>(windows);
    if (realSize) {
      testing_support::recordGoal(state, "StreamingRecognizer/real-size", "recognizer_over_bare", testing_support::Goal::atMost, 1.1);
    } else {
      state.counters["peak_10min_MiB"] = peakTenMinutes;
      state.counters["peak_1h_MiB"] = peakAfter;
      state.counters["peak_growth_MiB"] = peakAfter - peakTenMinutes;
      testing_support::recordGoal(state, "StreamingRecognizer/trivial", "overhead_us_per_window", testing_support::Goal::atMost, 1000);
      testing_support::recordGoal(state, "StreamingRecognizer/trivial", "peak_growth_MiB", testing_support::Goal::atMost, 16);
    }
  }
}
BENCHMARK(StreamingRecognizer)
    ->ArgNames({"seconds", "real_size"})
    ->Args({3600, 0})
    ->Args({30, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
