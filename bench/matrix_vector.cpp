// One-row products y = x W through dsp::gemm, as a transducer's decoding step makes them (an
// LSTM cell's 640 x 2560 weights, its joint's 2560 x 640 and 640 x 8198) and one larger layer
// (2048 x 2048), with W stored k x n (the matrix-vector kernel's transposed form) and n x k
// (its plain form), on 1, 2 and 4 compute threads. Each figure is the median microseconds per
// call over samples taken in turn on each thread count, so that load from elsewhere on the
// machine weighs on all alike; the weights are cycled through copies that together exceed the
// last-level cache, so that every call streams them from memory as a model's step does.
// "speedup_4" is the one-thread median over the four-thread one; the goal is at least 2 for
// the joint's 2560 x 640 and 640 x 8198 and for 2048 x 2048.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/DSP/MatrixProduct.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/RandomValues.hpp"

namespace {

using testing_support::medianOf;

using Clock = std::chrono::steady_clock;
using platform::dsp::ComputeThreads;
using platform::dsp::Transpose;

constexpr std::size_t matrixVectorBenchCopiesBytes = std::size_t{48} << 20;  // beyond any last-level cache here
constexpr int matrixVectorBenchRounds = 21;
constexpr double matrixVectorBenchSampleSeconds = 0.01;
const std::size_t matrixVectorBenchThreads[] = {1, 2, 4};

void OneRowProduct(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const Transpose stored = state.range(2) != 0 ? Transpose::transpose : Transpose::none;
  const std::size_t weights = k * n;
  const std::size_t copies = std::max<std::size_t>(1, matrixVectorBenchCopiesBytes / (weights * sizeof(float)));
  const auto w = testing_support::uniformRandomValues(copies * weights, 1.0f, 1);
  const auto x = testing_support::uniformRandomValues(k, 1.0f, 2);
  std::vector<float> y(n);
  std::size_t copy = 0;
  const auto call = [&] {
    platform::dsp::gemm(Transpose::none, stored, 1, n, k, 1.0f, x.data(), k, w.data() + copy * weights,
                        stored == Transpose::transpose ? k : n, 0.0f, y.data(), n);
    benchmark::DoNotOptimize(y.data());
    copy = (copy + 1) % copies;
  };
  const std::size_t earlier = ComputeThreads::count();
  // Calls per sample, from a one-thread estimate.
  ComputeThreads::setCount(1);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < copies; ++i) call();
  const double estimate = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(copies);
  const auto calls = static_cast<int>(std::max(4.0, matrixVectorBenchSampleSeconds / estimate));

  std::vector<std::vector<double>> samples(std::size(matrixVectorBenchThreads));
  for (auto _ : state) {
    for (int round = 0; round < matrixVectorBenchRounds; ++round) {
      for (std::size_t t = 0; t < samples.size(); ++t) {
        ComputeThreads::setCount(matrixVectorBenchThreads[t]);
        for (std::size_t i = 0; i < copies; ++i) call();  // the pool started, the weights cycled once
        const auto begin = Clock::now();
        for (int i = 0; i < calls; ++i) call();
        samples[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / calls);
      }
    }
  }
  ComputeThreads::setCount(earlier);
  for (std::size_t t = 0; t < samples.size(); ++t) {
    state.counters["us_" + std::to_string(matrixVectorBenchThreads[t])] = medianOf(samples[t]);
  }
  state.counters["speedup_4"] = medianOf(samples.front()) / medianOf(samples.back());
  if (k > 640 || n > 2560) {  // 2560 x 640, 640 x 8198 and 2048 x 2048
    const std::string label = "OneRowProduct/" + std::to_string(k) + "x" + std::to_string(n) +
                              (stored == Transpose::transpose ? "/stored-transposed" : "/stored");
    testing_support::recordGoal(state, label, "speedup_4", testing_support::Goal::atLeast, 2.0);
  }
}
BENCHMARK(OneRowProduct)
    ->ArgNames({"k", "n", "transposed"})
    ->ArgsProduct({{640}, {2560}, {0, 1}})
    ->ArgsProduct({{2560}, {640}, {0, 1}})
    ->ArgsProduct({{640}, {8198}, {0, 1}})
    ->ArgsProduct({{2048}, {2048}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
