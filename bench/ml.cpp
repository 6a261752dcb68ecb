// The model runtime's hot paths, each read against its roof in the same program:
//  - TrivialPrediction: fixed cost of one prediction (features in, graph, features out), us/call.
//  - Matmul: the matmul op inside a prediction against a direct cblas_sgemm of the same sizes
//    ("sgemm_over_op" is the speed ratio; the goal is at least 0.9).
//  - FloatToHalf: 240000 float32 values (15 s of 16 kHz audio) to float16 against a memcpy of
//    the same 960000 bytes ("memcpy_over_convert" is the speed ratio), and the aligned-array
//    conversion the engine calls.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "Platform/DSP/Half.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "Tessaro/ASR/ANEOptimizer.hpp"
#include "tests/support/TemporaryHome.hpp"

using namespace platform::ml;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<float> randomValues(std::size_t count) {
  std::mt19937 generator(1);
  std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (auto& value : values) value = distribution(generator);
  return values;
}

// Seconds per call of `body`, averaged over `repetitions` after one warm-up call.
template <typename Body>
double secondsPerCall(int repetitions, Body body) {
  body();
  const auto start = Clock::now();
  for (int i = 0; i < repetitions; ++i) body();
  return std::chrono::duration<double>(Clock::now() - start).count() / repetitions;
}

void TrivialPrediction(benchmark::State& state) {
  testing_support::TemporaryFolder folder;
  ModelWriter writer;
  writer.input("x", MLMultiArrayDataType::float32, {1, 4})
      .constant("one", MLMultiArrayDataType::float32, {1}, {1})
      .op("add", {"x", "one"}, {"y"})
      .output("y", MLMultiArrayDataType::float32, {1, 4});
  auto model = MLModel::load(writer.writeCompiled(folder.path(), "Trivial"));
  MLDictionaryFeatureProvider input({{"x", MLMultiArray::fromFloats({1, 4}, {1, 2, 3, 4})}});
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["us_per_call"] = seconds * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(TrivialPrediction);

void Matmul(benchmark::State& state) {
  const std::int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  testing_support::TemporaryFolder folder;
  const auto a = randomValues(static_cast<std::size_t>(m * k));
  const auto b = randomValues(static_cast<std::size_t>(k * n));
  ModelWriter writer;
  writer.input("a", MLMultiArrayDataType::float32, {m, k})
      .constant("b", MLMultiArrayDataType::float32, {k, n}, b)
      .op("matmul", {"a", "b"}, {"c"})
      .output("c", MLMultiArrayDataType::float32, {m, n});
  auto model = MLModel::load(writer.writeCompiled(folder.path(), "Matmul"));
  MLDictionaryFeatureProvider input({{"a", MLMultiArray::fromFloats({m, k}, a)}});
  MLPredictionOptions options;
  options.outputBackings["c"] = MLMultiArray::make({m, n}, MLMultiArrayDataType::float32);

  std::vector<float> c(static_cast<std::size_t>(m * n));
  const double sgemm = secondsPerCall(20, [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
                1.0f, a.data(), static_cast<int>(k), b.data(), static_cast<int>(n), 0.0f, c.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(c.data());
  });
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input, options));
  const double op = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["op_us"] = op * 1e6;
  state.counters["sgemm_us"] = sgemm * 1e6;
  state.counters["sgemm_over_op"] = sgemm / op;
  state.counters["GFLOPS"] = 2.0 * static_cast<double>(m * n * k) / op / 1e9;
}
BENCHMARK(Matmul)->Args({64, 64, 64})->Args({256, 256, 256})->Args({188, 1024, 640})->Args({512, 512, 512});

constexpr std::size_t windowSamples = 240000;

void FloatToHalf(benchmark::State& state) {
  const auto values = randomValues(windowSamples);
  std::vector<std::uint16_t> halves(windowSamples);
  std::vector<float> copy(windowSamples);
  const double memcpySeconds = secondsPerCall(200, [&] {
    std::memcpy(copy.data(), values.data(), windowSamples * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
  });
  const auto start = Clock::now();
  for (auto _ : state) {
    platform::dsp::floatToHalf(values.data(), halves.data(), windowSamples);
    benchmark::DoNotOptimize(halves.data());
  }
  const double convert = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["convert_us"] = convert * 1e6;
  state.counters["memcpy_us"] = memcpySeconds * 1e6;
  state.counters["memcpy_over_convert"] = memcpySeconds / convert;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * windowSamples * sizeof(float)));
}
BENCHMARK(FloatToHalf);

void ConvertToFloat16Array(benchmark::State& state) {
  auto input = MLMultiArray::fromFloats({1, static_cast<std::int64_t>(windowSamples)}, randomValues(windowSamples));
  for (auto _ : state) benchmark::DoNotOptimize(tessaro::ANEOptimizer::convertToFloat16(*input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * windowSamples * sizeof(float)));
}
BENCHMARK(ConvertToFloat16Array);

}  // namespace
