// Products through weights laid out once (PackedMatrix), read against the products they replace:
//  - NewRowCounts: a model of sixteen 1024 x 1024 projections whose input has any number of
//    rows, warmed up at 188 rows, then given 40 row counts it has not seen (100 to 139) once
//    each, then the same 40 again. "first_over_repeated" is the median first call over the
//    median repeated call: what a new row count costs on top (the goal is at most 1.3; a
//    kernel made per row count cost 1.78 here). Both ways of multiplying many rows are run:
//    the fastest this processor has ("fastest") and the fixed heights other processors take.
//  - OneRow: a one-row product through the packed weights against gemm's matrix-vector
//    product on a plain copy of the same weights (what a model's one-row products ran before
//    their weights were kept packed only), calls alternating so that load from elsewhere on
//    the machine weighs on both alike, on 1, 2 and 4 threads, inside a ComputeThreads::Ready
//    scope as a prediction runs them (the workers spinning between products, not woken for
//    each); "plain_over_packed" is the speed ratio (the goal on one thread is at least 1: no
//    slower). Each shape is laid out both in the layout this processor's kernels ask for
//    ("layout" 0) and in 64-column panels (1, oneDNN's BA16a64b, the layout with AVX-512), so
//    that both layouts' one-row products are measured on any machine (run with
//    ONEDNN_MAX_CPU_ISA=AVX2 for the plain layout of processors without AVX-512). Rows 2 and 4
//    are the most rows that go through the strips. "back_to_back_GBps" is the packed product's
//    rate of weights read when its calls follow each other, its weights alone in the caches.
//  - SteadyAllocations: heap allocations per product once a product of the same shape has run
//    (the goal is none), one row and 188 rows, on 1 and 4 threads.
// Every figure is the median of its calls, except where it says min.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/DSP/MatrixProduct.hpp"
#include "Platform/DSP/PackedMatrix.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/CountedAllocations.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TemporaryHome.hpp"

using namespace platform::ml;
using platform::dsp::ComputeThreads;
using platform::dsp::PackedMatrix;
using platform::dsp::Transpose;

namespace {

using testing_support::medianOf;
using testing_support::secondsOf;

// Holds the compute threads at a count for one benchmark case, and gives back one thread.
struct ThreadCount {
  explicit ThreadCount(std::int64_t threads) { ComputeThreads::setCount(static_cast<std::size_t>(threads)); }
  ~ThreadCount() { ComputeThreads::setCount(1); }
};

constexpr std::int64_t projectionWidth = 1024, projections = 16;

ModelWriter projectionChain(const std::vector<std::vector<float>>& weights) {
  ModelWriter writer;
  const auto f32 = MLMultiArrayDataType::float32;
  const std::vector<DimensionRange> anyRows{{1, 4096}, {projectionWidth, projectionWidth}};
  writer.input("x", f32, {188, projectionWidth}, anyRows);
  std::string previous = "x";
  for (std::int64_t i = 0; i < projections; ++i) {
    // Built by appending: GCC 12's optimiser takes "p" + to_string(i) for an overlapping copy.
    std::string name = "p", weight = "w";
    name += std::to_string(i);
    weight += std::to_string(i);
    writer.constant(weight, f32, {projectionWidth, projectionWidth}, weights[static_cast<std::size_t>(i)])
        .op("matmul", {previous, weight}, {name});
    previous = name;
  }
  writer.output(previous, f32, {188, projectionWidth}, anyRows);
  return writer;
}

// Warms up at 188 rows, then times 40 row counts never seen before (100 to 139) once each and
// the same 40 again: `secondsAt(count)` is one call at `count` rows.
template <typename SecondsAt>
void reportNewRowCounts(benchmark::State& state, SecondsAt secondsAt) {
  std::vector<double> first, repeated;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) secondsAt(188);
    for (std::int64_t count = 100; count < 140; ++count) first.push_back(secondsAt(count));
    for (std::int64_t count = 100; count < 140; ++count) repeated.push_back(secondsAt(count));
  }
  state.counters["first_ms"] = medianOf(first) * 1e3;
  state.counters["repeated_ms"] = medianOf(repeated) * 1e3;
  state.counters["first_over_repeated"] = medianOf(first) / medianOf(repeated);
}

void NewRowCounts(benchmark::State& state) {
  const ThreadCount threads(state.range(0));
  std::vector<std::vector<float>> weights;
  for (unsigned i = 0; i < projections; ++i) {
    weights.push_back(testing_support::uniformRandomValues(projectionWidth * projectionWidth, 1.0f / 32.0f, i + 1));
  }
  testing_support::TemporaryFolder folder;
  auto model = MLModel::load(projectionChain(weights).writeCompiled(folder.path(), "Projections"));
  const auto rows = testing_support::uniformRandomValues(512 * projectionWidth, 1.0f, 99);
  const auto predictAt = [&](std::int64_t count) {
    const std::vector<float> x(rows.begin(), rows.begin() + count * projectionWidth);
    MLDictionaryFeatureProvider input({{"x", MLMultiArray::fromFloats({count, projectionWidth}, x)}});
    return secondsOf([&] { benchmark::DoNotOptimize(model->prediction(input)); });
  };
  reportNewRowCounts(state, predictAt);
  testing_support::recordGoal(state, "NewRowCounts/" + std::to_string(state.range(0)), "first_over_repeated",
                              testing_support::Goal::atMost, 1.3);
}
// One iteration: a second would find every row count seen.
BENCHMARK(NewRowCounts)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same products through a PackedMatrix forced onto kernels of fixed heights, called
// directly: a new row count there costs a kernel only for a height not yet seen.
void NewRowCountsFixedHeights(benchmark::State& state) {
  const ThreadCount threads(state.range(0));
  std::vector<std::unique_ptr<PackedMatrix>> matrices;
  for (unsigned i = 0; i < projections; ++i) {
    const auto w = testing_support::uniformRandomValues(projectionWidth * projectionWidth, 1.0f / 32.0f, i + 1);
    matrices.push_back(std::make_unique<PackedMatrix>(Transpose::none, projectionWidth, projectionWidth, w.data(),
                                                      projectionWidth, nullptr, 1.0f, PackedMatrix::RowKernels::fixedHeights));
  }
  std::vector<float> x = testing_support::uniformRandomValues(512 * projectionWidth, 1.0f, 99), y(x.size());
  const auto productsAt = [&](std::int64_t rowCount) {
    const auto count = static_cast<std::size_t>(rowCount);
    return secondsOf([&] {
      for (const auto& matrix : matrices) {
        matrix->multiply(x.data(), count, projectionWidth, y.data(), projectionWidth);
        std::swap(x, y);
      }
    });
  };
  reportNewRowCounts(state, productsAt);
}
BENCHMARK(NewRowCountsFixedHeights)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Args: rows, k, n, threads, layout (0: the kernels' own, 1: 64-column panels).
void OneRow(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0)), k = static_cast<std::size_t>(state.range(1)),
             n = static_cast<std::size_t>(state.range(2));
  const ThreadCount threads(state.range(3));
  const auto layout = state.range(4) == 0 ? PackedMatrix::Layout::kernels : PackedMatrix::Layout::panelsOf64;
  const auto b = testing_support::uniformRandomValues(k * n, 1.0f, 7);
  const auto bias = testing_support::uniformRandomValues(n, 1.0f, 8);
  const auto a = testing_support::uniformRandomValues(m * k, 1.0f, 9);
  const PackedMatrix packed(Transpose::none, k, n, b.data(), n, bias.data(), 1.0f, PackedMatrix::RowKernels::fastest, layout);
  std::vector<float> plainC(m * n), packedC(m * n);
  const auto plain = [&] {
    std::copy_n(bias.begin(), n, plainC.begin());
    for (std::size_t r = 1; r < m; ++r) std::copy_n(bias.begin(), n, plainC.begin() + static_cast<std::ptrdiff_t>(r * n));
    platform::dsp::gemm(Transpose::none, Transpose::none, m, n, k, 1.0f, a.data(), k, b.data(), n, 1.0f, plainC.data(), n);
    benchmark::DoNotOptimize(plainC.data());
  };
  const auto laidOut = [&] {
    packed.multiply(a.data(), m, k, packedC.data(), n);
    benchmark::DoNotOptimize(packedC.data());
  };
  const ComputeThreads::Ready ready;
  for (int i = 0; i < 3; ++i) {
    plain();
    laidOut();
  }
  std::vector<double> plainTimes, packedTimes, backToBackTimes;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      plainTimes.push_back(secondsOf(plain));
      packedTimes.push_back(secondsOf(laidOut));
    }
    // Alternating with the plain products, the packed weights share the caches with a second
    // copy of themselves; back to back they have them to themselves.
    for (int i = 0; i < 10; ++i) backToBackTimes.push_back(secondsOf(laidOut));
  }
  const double plainSeconds = medianOf(plainTimes), packedSeconds = medianOf(packedTimes);
  const double bytes = static_cast<double>(k * n * sizeof(float));
  state.counters["plain_us"] = plainSeconds * 1e6;
  state.counters["packed_us"] = packedSeconds * 1e6;
  state.counters["plain_over_packed"] = plainSeconds / packedSeconds;
  state.counters["packed_GBps"] = bytes / packedSeconds / 1e9;
  state.counters["back_to_back_GBps"] = bytes / medianOf(backToBackTimes) / 1e9;
  if (m == 1 && state.range(3) == 1) {
    testing_support::recordGoal(state,
                                "OneRow/" + std::to_string(k) + "x" + std::to_string(n) + (state.range(4) == 0 ? "" : "/panelsOf64"),
                                "plain_over_packed", testing_support::Goal::atLeast, 1.0);
  }
}
BENCHMARK(OneRow)
    ->ArgNames({"rows", "k", "n", "threads", "layout"})
    ->ArgsProduct({{1}, {640}, {2560, 640, 8198}, {1, 2, 4}, {0, 1}})
    ->ArgsProduct({{1}, {1024}, {640}, {1, 2, 4}, {0, 1}})
    ->ArgsProduct({{1}, {2048}, {2048}, {1, 2, 4}, {0, 1}})
    ->ArgsProduct({{2, 4}, {1024, 2048}, {640, 2048}, {1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// Args: rows, threads.
void SteadyAllocations(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const ThreadCount threads(state.range(1));
  constexpr std::size_t k = 1024, n = 1100;  // a narrower last block
  const auto b = testing_support::uniformRandomValues(k * n, 1.0f, 7);
  const auto a = testing_support::uniformRandomValues(m * k, 1.0f, 9);
  std::vector<float> c(m * n);
  const PackedMatrix fastest(Transpose::none, k, n, b.data(), n, b.data(), 1.0f, PackedMatrix::RowKernels::fastest);
  const PackedMatrix fixedHeights(Transpose::none, k, n, b.data(), n, b.data(), 1.0f, PackedMatrix::RowKernels::fixedHeights);
  const PackedMatrix* matrices[] = {&fastest, &fixedHeights};
  for (const auto* matrix : matrices) {
    for (int i = 0; i < 3; ++i) matrix->multiply(a.data(), m, k, c.data(), n, PackedMatrix::Activation::silu);
  }
  std::uint64_t made[2] = {0, 0};
  std::int64_t calls = 0;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      const auto before = testing_support::heapAllocations.load();
      matrices[i]->multiply(a.data(), m, k, c.data(), n, PackedMatrix::Activation::silu);
      made[i] += testing_support::heapAllocations.load() - before;
    }
    ++calls;
  }
  state.counters["allocations_per_product"] = static_cast<double>(made[0]) / static_cast<double>(calls);
  state.counters["fixed_heights_allocations"] = static_cast<double>(made[1]) / static_cast<double>(calls);
  testing_support::recordGoal(state, "SteadyAllocations/" + std::to_string(m) + "/" + std::to_string(state.range(1)),
                              "allocations_per_product", testing_support::Goal::atMost, 0);
}
BENCHMARK(SteadyAllocations)->ArgNames({"rows", "threads"})->ArgsProduct({{1, 188}, {1, 4}})->Iterations(20);

}  // namespace
