// One transducer decoding step (an LSTM cell of 640 on a 640 input, and the joint: 1024 and
// 640 -> 640, add, relu, -> 8198 logits; 38 MB of weights, all through one-row products) run
// as a prediction the way a dictation runs it: each step after a pause of 50 to 300 ms (drawn
// at random, the same draws on every run), in which the processors fall idle, the compute
// threads go to sleep and the weights leave the caches. On 1 and 4 compute threads:
// "step_min_us" and "step_median_us" of 40 steps, each step timed alone, and the median of a
// step run straight after each of them ("back_to_back_median_us"), with the ratio of the two
// medians ("paused_over_back_to_back": what a pause costs).
//
// No goal: the figures have nothing in the program to be set against but each other, and a
// step after a pause reads much of its weights from memory, which a step straight after the
// last does not. For reading them: ONNX Runtime 1.31's CPU provider ran the same weights, each
// call after the same kind of pause, on an AMD EPYC with AVX-512 in 164 to 199 us at best and
// 205 to 276 at the median on 4 threads, and 756 to 1163 us at best on 1 thread; printed beside
// ours (the fastest of those runs) as "peer_min_us" and "peer_median_us".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "bench/DecodingStepModel.hpp"

using namespace platform::ml;

namespace {

struct Peer {
  std::int64_t threads;
  double minMicroseconds, medianMicroseconds;  // 0: not measured
};
constexpr Peer peers[] = {{1, 756, 0}, {4, 164, 205}};

void DecodingStepAfterPause(benchmark::State& state) {
  const std::int64_t threads = state.range(0);
  platform::dsp::ComputeThreads::setCount(static_cast<std::size_t>(threads));
  testing_support::TemporaryFolder folder;
  const DecodingStepModel decoding;
  auto model = MLModel::load(decoding.writer().writeCompiled(folder.path(), "DecodingStep"));
  const auto input = decoding.input();
  auto options = DecodingStepModel::options();
  for (int i = 0; i < 3; ++i) model->prediction(input, options);
  std::mt19937 draws(11);
  std::uniform_int_distribution<int> pauseMilliseconds(50, 300);
  std::vector<double> steps, backToBack;
  const auto step = [&] { return testing_support::secondsOf([&] { model->prediction(input, options); }) * 1e6; };
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMilliseconds(draws)));
    steps.push_back(step());
    backToBack.push_back(step());
  }
  std::sort(steps.begin(), steps.end());
  state.counters["step_min_us"] = steps.front();
  state.counters["step_median_us"] = testing_support::medianOf(steps);
  state.counters["back_to_back_median_us"] = testing_support::medianOf(backToBack);
  state.counters["paused_over_back_to_back"] = testing_support::medianOf(steps) / testing_support::medianOf(backToBack);
  platform::dsp::ComputeThreads::setCount(1);
  for (const Peer& peer : peers) {
    if (peer.threads != threads) continue;
    state.counters["peer_min_us"] = peer.minMicroseconds;
    if (peer.medianMicroseconds > 0) state.counters["peer_median_us"] = peer.medianMicroseconds;
  }
}
BENCHMARK(DecodingStepAfterPause)->Arg(1)->Arg(4)->Iterations(40)->Unit(benchmark::kMicrosecond);

}  // namespace
