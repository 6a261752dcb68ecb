// The batch recogniser's window pipeline and greedy decoder with scripted models (coded audio,
// tests/support/TransducerModelBuilder), each read against the interpreter's bare prediction
// cost of the same models in the same program:
//  - WindowPipeline: one 15 s window through transcribeWithState (input copy, preprocessor,
//    encoder, decoding, result assembly) against the same predictions made bare, one after
//    another: "pipeline_over_bare" is the ratio. With the trivial models (real_size 0) it is
//    mostly the pipeline's fixed cost, "overhead_ms_per_window" (goal: ratio at most 2); with
//    models that do real-size matrix work (real_size 1, sizes in TransducerModelBuilder::
//    realSizeWork) the goal is at most 1.1.
//  - JointStep: the decoder's cost per joint step over all-blank windows against a bare joint
//    prediction with the same inputs and output backings; "decoder_allocs_per_step" and
//    "bare_allocs_per_call" count heap allocations (goal: the decoder adds none, so
//    "extra_allocs_per_step" is 0).
#include <benchmark/benchmark.h>

#include <chrono>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Tessaro/ASR/AsrManager.hpp"
#include "Tessaro/ASR/TDT/TdtDecoderV3.hpp"
#include "tests/support/BareTransducerWindow.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/CountedAllocations.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

using namespace platform::ml;
using testing_support::TransducerModelBuilder;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t windowFrames = 187;  // floor(240000 / 1280): what the scripted encoder reports

using ModelSet = testing_support::EightTokenTransducerSet;

ModelSet& modelSet() {
  static ModelSet set;
  return set;
}

ModelSet& realSizeModelSet() {
  static ModelSet set(TransducerModelBuilder::realSizeWork());
  return set;
}

// A token in every fourth frame of a full window.
std::vector<float> windowAudio() {
  std::vector<int> codes(static_cast<std::size_t>(windowFrames), 0);
  for (std::size_t frame = 0; frame < codes.size(); frame += 4) codes[frame] = 1 + static_cast<int>(frame / 4 % 8);
  return TransducerModelBuilder::codedAudio(codes, 240000);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void WindowPipeline(benchmark::State& state) {
  const bool realSize = state.range(0) != 0;
  ModelSet& set = realSize ? realSizeModelSet() : modelSet();
  tessaro::AsrManager manager;
  manager.initialize(set.models);
  const std::vector<float> audio = windowAudio();
  tessaro::TdtDecoderState decoderState = tessaro::TdtDecoderState::make();
  const auto probe = manager.transcribeWithState(audio, decoderState);
  const auto decoderRuns = static_cast<std::int64_t>(probe.tokenTimings->size()) + 1;  // priming + one per token
  testing_support::BareTransducerWindow bareWindow(set.models);
  bareWindow.setAudio(audio);
  double pipeline = 0;
  double bare = 0;
  for (auto _ : state) {
    decoderState.reset();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(manager.transcribeWithState(audio, decoderState));
    pipeline += secondsSince(start);
    bare += bareWindow.run(windowFrames, decoderRuns);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["tokens"] = static_cast<double>(probe.tokenTimings->size());
  state.counters["pipeline_ms"] = pipeline * 1e3 / iterations;
  state.counters["bare_ms"] = bare * 1e3 / iterations;
  state.counters["pipeline_over_bare"] = pipeline / bare;
  state.counters["overhead_ms_per_window"] = (pipeline - bare) * 1e3 / iterations;
  testing_support::recordGoal(state, realSize ? "WindowPipeline/real-size" : "WindowPipeline/trivial",
                              "pipeline_over_bare", testing_support::Goal::atMost, realSize ? 1.1 : 2);
}
BENCHMARK(WindowPipeline)->ArgName("real_size")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(WindowPipeline)->ArgName("real_size")->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// Allocations and seconds of one all-blank decoding call over `frames` frames.
std::pair<std::uint64_t, double> blankDecode(const ModelSet& set, std::int64_t frames) {
  const auto encoderOutput = TransducerModelBuilder::encoderFrames({}, frames);
  tessaro::TdtDecoderState decoderState = tessaro::TdtDecoderState::make();
  const tessaro::TdtDecoderV3 decoder(tessaro::ASRConfig::default_());
  const std::uint64_t before = testing_support::heapAllocations.load();
  const auto start = Clock::now();
  benchmark::DoNotOptimize(decoder.decodeWithTimings(encoderOutput, frames, frames, *set.models.decoder, *set.models.joint,
                                                     decoderState, 0, false, 0));
  return {testing_support::heapAllocations.load() - before, secondsSince(start)};
}

void JointStep(benchmark::State& state) {
  ModelSet& set = modelSet();
  constexpr std::int64_t shortWindow = 20;
  constexpr std::int64_t longWindow = 180;
  auto step = MLMultiArray::make({1, 1024, 1}, MLMultiArrayDataType::float32);
  auto projection = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
  MLDictionaryFeatureProvider jointInput(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"encoder_step", step}, {"decoder_step", projection}});
  MLPredictionOptions options;
  options.outputBackings = {{"token_id", MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32)},
                            {"token_prob", MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32)},
                            {"duration", MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32)}};
  double decoderSeconds = 0;
  double bareSeconds = 0;
  std::uint64_t decoderAllocations = 0;
  std::uint64_t bareAllocations = 0;
  for (auto _ : state) {
    // The difference of two window lengths leaves only the per-step cost (the per-call setup
    // and the priming run cancel out).
    const auto [shortAllocations, shortSeconds] = blankDecode(set, shortWindow);
    const auto [longAllocations, longSeconds] = blankDecode(set, longWindow);
    decoderAllocations += longAllocations - shortAllocations;
    decoderSeconds += longSeconds - shortSeconds;
    const std::uint64_t before = testing_support::heapAllocations.load();
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < longWindow - shortWindow; ++i) benchmark::DoNotOptimize(set.models.joint->prediction(jointInput, options));
    bareSeconds += secondsSince(start);
    bareAllocations += testing_support::heapAllocations.load() - before;
  }
  const double steps = static_cast<double>(state.iterations()) * static_cast<double>(longWindow - shortWindow);
  state.counters["decoder_us_per_step"] = decoderSeconds * 1e6 / steps;
  state.counters["bare_us_per_call"] = bareSeconds * 1e6 / steps;
  state.counters["step_over_bare"] = decoderSeconds / bareSeconds;
  state.counters["decoder_allocs_per_step"] = static_cast<double>(decoderAllocations) / steps;
  state.counters["bare_allocs_per_call"] = static_cast<double>(bareAllocations) / steps;
  state.counters["extra_allocs_per_step"] = (static_cast<double>(decoderAllocations) - static_cast<double>(bareAllocations)) / steps;
  testing_support::recordGoal(state, "JointStep", "extra_allocs_per_step", testing_support::Goal::atMost, 0);
}
BENCHMARK(JointStep)->Unit(benchmark::kMillisecond);

}  // namespace
