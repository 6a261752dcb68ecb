// The float vector helpers at the sizes of one encoder layer of the 0.6-billion-parameter
// recogniser (188 frames, width 1024, feed-forward 4096, 8 heads), on one thread:
//  - Silu: the feed-forward's activation, 188 x 4096 floats.
//  - ShiftedExponentials: softmax's exponentials over the attention scores, 8 x 188 rows of 188,
//    each row shifted by its largest value.
//  - Normalize: the layer norm, 188 rows of 1024 with scale and offset.
// "ns_per_float" is the median over the calls of one call's time per float handled. The
// argument is the vector width in lanes: 0 for the width the public helpers run (the widest
// this processor has, where the goal is), 4, 8 or 16 for each width, for comparison. The goal
// for silu keeps the layer's activations a small part of its time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Platform/DSP/VectorOps.hpp"
#include "Platform/DSP/VectorOpsWidth.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/RandomValues.hpp"

using platform::dsp::detail::VectorOpsWidth;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t frames = 188, width = 1024, hidden = 4096, heads = 8;

// The helpers of the width the benchmark's argument names (0: the public ones' width).
bool chooseWidth(benchmark::State& state, VectorOpsWidth& chosen) {
  const int lanes = static_cast<int>(state.range(0));
  if (lanes == 0) {
    chosen = VectorOpsWidth::widest();
    return true;
  }
  const auto width = VectorOpsWidth::withLanes(lanes);
  if (!width) {
    state.SkipWithError(("this processor does not run " + std::to_string(lanes) + " lanes").c_str());
    return false;
  }
  chosen = *width;
  return true;
}

// Times `body` once per iteration and reports the median time per float.
template <typename Body>
void timePerFloat(benchmark::State& state, std::size_t floats, Body body) {
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = Clock::now();
    body();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::nth_element(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2), seconds.end());
  state.counters["ns_per_float"] = seconds[seconds.size() / 2] * 1e9 / static_cast<double>(floats);
}

void Silu(benchmark::State& state) {
  VectorOpsWidth helpers = VectorOpsWidth::widest();
  if (!chooseWidth(state, helpers)) return;
  const std::size_t count = frames * hidden;
  const auto source = testing_support::uniformRandomValues(count, 8.0f, 1);
  std::vector<float> destination(count);
  timePerFloat(state, count, [&] {
    helpers.silu(source.data(), destination.data(), count);
    benchmark::DoNotOptimize(destination.data());
  });
  if (state.range(0) == 0) testing_support::recordGoal(state, "Silu", "ns_per_float", testing_support::Goal::atMost, 0.35);
}
BENCHMARK(Silu)->Arg(0)->Arg(4)->Arg(8)->Arg(16)->Iterations(200);

void ShiftedExponentials(benchmark::State& state) {
  VectorOpsWidth helpers = VectorOpsWidth::widest();
  if (!chooseWidth(state, helpers)) return;
  const std::size_t rows = heads * frames, count = rows * frames;
  const auto source = testing_support::uniformRandomValues(count, 10.0f, 2);
  std::vector<float> shifts(rows), destination(count);
  for (std::size_t row = 0; row < rows; ++row) shifts[row] = helpers.maximum(source.data() + row * frames, frames);
  timePerFloat(state, count, [&] {
    float total = 0.0f;
    for (std::size_t row = 0; row < rows; ++row) {
      total += helpers.shiftedExponentials(source.data() + row * frames, shifts[row], destination.data() + row * frames, frames);
    }
    benchmark::DoNotOptimize(total);
  });
}
BENCHMARK(ShiftedExponentials)->Arg(0)->Arg(4)->Arg(8)->Arg(16)->Iterations(200);

void Normalize(benchmark::State& state) {
  VectorOpsWidth helpers = VectorOpsWidth::widest();
  if (!chooseWidth(state, helpers)) return;
  const std::size_t count = frames * width;
  const auto source = testing_support::uniformRandomValues(count, 4.0f, 3);
  const auto scale = testing_support::uniformRandomValues(width, 1.0f, 4);
  const auto offset = testing_support::uniformRandomValues(width, 1.0f, 5);
  std::vector<float> destination(count);
  timePerFloat(state, count, [&] {
    for (std::size_t row = 0; row < frames; ++row) {
      helpers.normalize(source.data() + row * width, 1e-5f, scale.data(), offset.data(), destination.data() + row * width, width);
    }
    benchmark::DoNotOptimize(destination.data());
  });
}
BENCHMARK(Normalize)->Arg(0)->Arg(4)->Arg(8)->Arg(16)->Iterations(200);

}  // namespace
