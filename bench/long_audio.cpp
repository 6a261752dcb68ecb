// Long recordings through the disk-backed path (the WAV file decoded into a memory-mapped
// temporary file and transcribed in overlapping windows) with scripted models (coded audio,
// tests/support/TransducerModelBuilder), against the sum of the bare predictions its windows
// need (preprocessor, encoder, one joint run per frame, one prediction-network run per token
// plus the priming run), made in the same program, in processor time of the whole process
// (the quickest of the passes). Two model sizes (argument):
//  - trivial (0), one hour: the scripted models' few ops, so the difference is the path's own
//    fixed cost, "overhead_us_per_audio_s" = (pipeline - bare) per second of audio (goal: at
//    most 300 us). "source_s" and "windows_s" split the same work into building the
//    disk-backed source (decoding the WAV into the temporary file) and transcribing its
//    windows. "peak_growth_MiB": the process's peak resident memory after the hour against the
//    peak after a ten-minute recording transcribed first the same way (goal: under 32 MiB).
//  - real-size (1), 45 s (four windows, two passes): the models also carry matrix work of the
//    real networks' size (TransducerModelBuilder::realSizeWork: about 230 GFLOP of encoder per
//    15 s window, and the prediction and joint networks' products per step), where
//    "pipeline_over_bare" is the path's cost against realistic model work (goal: at most 1.1).
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <stdexcept>

#include "Tessaro/ASR/AsrManager.hpp"
#include "Tessaro/ASR/ChunkProcessor.hpp"
#include "Tessaro/Shared/StreamingAudioSourceFactory.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/BareTransducerWindow.hpp"
#include "tests/support/PeakResident.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

using testing_support::TransducerModelBuilder;

namespace {

constexpr std::int64_t sampleRate = 16000;
constexpr std::int64_t frameSamples = 1280;
constexpr std::int64_t blockFrames = 250;  // frames generated and written at a time (20 s)

using testing_support::processSeconds;

// A token in every fourth frame, eight tokens in turn.
int codeOf(std::int64_t frame) { return frame % 4 == 0 ? 1 + static_cast<int>(frame / 4 % 8) : 0; }

std::vector<float> codedFrames(std::int64_t firstFrame, std::int64_t frames) {
  std::vector<int> codes(static_cast<std::size_t>(frames));
  for (std::int64_t i = 0; i < frames; ++i) codes[static_cast<std::size_t>(i)] = codeOf(firstFrame + i);
  return TransducerModelBuilder::codedAudio(codes, static_cast<std::size_t>(frames * frameSamples));
}

// A 16 kHz mono float WAV of `seconds` of coded audio, written block by block so that the
// recording is never held in memory.
void writeRecording(const std::filesystem::path& file, std::int64_t seconds) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(sampleRate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
  if (handle == nullptr) throw std::runtime_error("cannot write " + file.string());
  const std::int64_t frames = seconds * sampleRate / frameSamples;
  for (std::int64_t frame = 0; frame < frames; frame += blockFrames) {
    const auto block = codedFrames(frame, std::min(blockFrames, frames - frame));
    sf_writef_float(handle, block.data(), static_cast<sf_count_t>(block.size()));
  }
  sf_close(handle);
}

// Processor seconds of the bare predictions of the chunk processor's windows over `totalSamples` of the
// coded recording.
double barePredictions(testing_support::BareTransducerWindow& bare, std::int64_t totalSamples) {
  const tessaro::ChunkProcessor layout(std::span<const float>{});
  double seconds = 0;
  for (std::int64_t start = 0, number = 0;; start += layout.strideSamples(), ++number) {
    const std::int64_t from = number == 0 ? start : start - layout.melContextSamples;
    const std::int64_t end = std::min(start + layout.chunkSamples(), totalSamples);
    const std::int64_t firstFrame = from / frameSamples;
    const std::int64_t frames = (end - from + frameSamples - 1) / frameSamples;
    bare.setAudio(codedFrames(firstFrame, frames));
    std::int64_t tokens = 0;
    for (std::int64_t frame = firstFrame; frame < firstFrame + frames; ++frame) tokens += codeOf(frame) != 0;
    const double runStart = processSeconds();
    bare.run(frames, tokens + 1);  // one prediction-network run per token and the priming run
    seconds += processSeconds() - runStart;
    if (start + layout.chunkSamples() >= totalSamples) break;
  }
  return seconds;
}

// Transcribes `seconds` of coded audio written to a WAV file in `folder`; returns the token
// count. `elapsed`, when given, receives the processor time of the transcription; `split`, when
// given, the same file's two stages timed again: building the disk-backed source, then the
// windows.
std::size_t transcribeRecording(tessaro::AsrManager& manager, const std::filesystem::path& folder, std::int64_t seconds,
                                double* elapsed, std::pair<double, double>* split) {
  const auto file = folder / ("recording-" + std::to_string(seconds) + ".wav");
  writeRecording(file, seconds);
  const double start = processSeconds();
  const auto result = manager.transcribe(file, tessaro::AudioSource::system);
  if (elapsed) *elapsed = processSeconds() - start;
  if (split) {
    const double decodeStart = processSeconds();
    auto made = tessaro::StreamingAudioSourceFactory().makeDiskBackedSource(file, static_cast<int>(sampleRate));
    split->first = processSeconds() - decodeStart;
    const double windowsStart = processSeconds();
    benchmark::DoNotOptimize(tessaro::ChunkProcessor(made.source).process(manager, std::chrono::steady_clock::now()));
    split->second = processSeconds() - windowsStart;
    made.source.cleanup();
  }
  std::filesystem::remove(file);
  return result.tokenTimings ? result.tokenTimings->size() : 0;
}

// The trivial case: one hour, after ten minutes for the peak memory.
void trivialPass(benchmark::State& state, tessaro::AsrManager& manager, testing_support::BareTransducerWindow& bare,
                 const std::filesystem::path& folder) {
  transcribeRecording(manager, folder, 600, nullptr, nullptr);
  const double peakTenMinutes = testing_support::peakResidentMiB();
  double pipeline = 0;
  std::pair<double, double> split;
  const auto tokens = transcribeRecording(manager, folder, 3600, &pipeline, &split);
  const double peakHour = testing_support::peakResidentMiB();
  const double bareSeconds = barePredictions(bare, 3600 * sampleRate);
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["pipeline_s"] = pipeline;
  state.counters["bare_s"] = bareSeconds;
  state.counters["overhead_us_per_audio_s"] = (pipeline - bareSeconds) * 1e6 / 3600;
  state.counters["source_s"] = split.first;
  state.counters["windows_s"] = split.second;
  state.counters["peak_10min_MiB"] = peakTenMinutes;
  state.counters["peak_1h_MiB"] = peakHour;
  state.counters["peak_growth_MiB"] = peakHour - peakTenMinutes;
  testing_support::recordGoal(state, "LongAudioFromFile/trivial", "overhead_us_per_audio_s", testing_support::Goal::atMost, 300);
  testing_support::recordGoal(state, "LongAudioFromFile/trivial", "peak_growth_MiB", testing_support::Goal::atMost, 32);
}

void LongAudioFromFile(benchmark::State& state) {
  const bool realSize = state.range(0) != 0;
  testing_support::TemporaryFolder folder;
  const testing_support::EightTokenTransducerSet set(realSize ? TransducerModelBuilder::realSizeWork()
                                                              : TransducerModelBuilder::Work{});
  tessaro::AsrManager manager;
  manager.initialize(set.models);
  testing_support::BareTransducerWindow bare(set.models);
  constexpr std::int64_t realSizeSeconds = 45;
  double pipelineBest = 1e9, bareBest = 1e9;
  std::size_t tokens = 0;
  for (auto _ : state) {
    if (!realSize) {
      trivialPass(state, manager, bare, folder.path());
      continue;
    }
    double pipeline = 0;
    tokens = transcribeRecording(manager, folder.path(), realSizeSeconds, &pipeline, nullptr);
    pipelineBest = std::min(pipelineBest, pipeline);
    bareBest = std::min(bareBest, barePredictions(bare, realSizeSeconds * sampleRate));
  }
  if (!realSize) return;
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["pipeline_s"] = pipelineBest;
  state.counters["bare_s"] = bareBest;
  state.counters["pipeline_over_bare"] = pipelineBest / bareBest;
  testing_support::recordGoal(state, "LongAudioFromFile/real-size", "pipeline_over_bare", testing_support::Goal::atMost, 1.1);
}
BENCHMARK(LongAudioFromFile)->ArgName("real_size")->Arg(0)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(LongAudioFromFile)->ArgName("real_size")->Arg(1)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
