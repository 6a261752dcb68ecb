// The model runtime's hot paths, each read against its roof in the same program, on one
// thread (products and row loops alike, so ratios do not swing with how many processors the
// machine has free):
//  - TrivialPrediction: fixed cost of one prediction (two [1, 16] inputs added), us/call; no
//    goal.
//
// Goals are ratios to a figure measured in the same run, so that they hold on any machine; a
// figure with nothing to set it against in the program is reported without a goal. For
// reading the times: ONNX Runtime 1.31 CPU ran the same networks on an AMD EPYC with AVX-512
// in 1.05 us (the trivial prediction, one thread) and 895 us (the decoding step, one thread,
// steps back to back; 1245 us and 1368 us on other days), and the step in 153 us at best and
// 227 us at the median on four threads. The step streams 38 MB of weights through one-row
// products, at the memory bandwidth the cores get: both runtimes are bound by it.
//  - DecodingStep: one transducer decoding step, an LSTM cell of 640 on a 640 input and the
//    joint (1024 and 640 -> 640, add, relu, -> 8198 logits), against the same five one-row
//    products as direct cblas_sgemv calls ("direct_over_op"; the goal is at least 0.9 on one
//    thread: the whole step, its row loops included, within a tenth of the products alone);
//    also on four compute threads, with the fastest and median of 100 steps back to back
//    ("step_min_us", "step_median_us"; no goal).
//  - Matmul: the matmul op inside a prediction (input read in place, output computed into its
//    backing) against a direct cblas_sgemm of the same sizes, each timed over at least 0.3 s
//    ("sgemm_over_op" is the speed ratio; the goal is at least 0.9).
//  - CacheStep: one step of a key/value cache model that writes one position of a
//    [28, 8, positions, 128] float32 state at a position given as an input, against a bare copy
//    of that one position ("step_over_copy"; the goal is at most 3, whatever the cache size).
//  - Conv2d, ConvTranspose1d: the ops inside a prediction against a bare im2col (col2im) and
//    cblas_sgemm of the same sizes ("direct_over_op"; the goal is at least 0.8).
//  - FloatToHalf: 240000 float32 values (15 s of 16 kHz audio) to float16 against a memcpy of
//    the same 960000 bytes ("memcpy_over_convert" is the speed ratio), and the aligned-array
//    conversion the engine calls.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/DSP/Half.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/RandomValues.hpp"
#include "Tessaro/ASR/ANEOptimizer.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "bench/DecodingStepModel.hpp"

using namespace platform::ml;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<float> randomValues(std::size_t count) { return testing_support::uniformRandomValues(count, 1.0f, 1); }

// Seconds per call of `body`: warmed up, then repeated until at least `seconds` have passed.
template <typename Body>
double secondsPerCall(double seconds, Body body) {
  for (int i = 0; i < 3; ++i) body();
  std::int64_t calls = 0;
  const auto start = Clock::now();
  double elapsed = 0.0;
  do {
    for (int i = 0; i < 10; ++i) body();
    calls += 10;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return elapsed / static_cast<double>(calls);
}

// Every benchmark here runs on one thread, except DecodingStep's case on four.
const bool oneThread = [] {
  platform::dsp::ComputeThreads::setCount(1);
  return true;
}();

void TrivialPrediction(benchmark::State& state) {
  testing_support::TemporaryFolder folder;
  ModelWriter writer;
  writer.input("a", MLMultiArrayDataType::float32, {1, 16})
      .input("b", MLMultiArrayDataType::float32, {1, 16})
      .op("add", {"a", "b"}, {"y"})
      .output("y", MLMultiArrayDataType::float32, {1, 16});
  auto model = MLModel::load(writer.writeCompiled(folder.path(), "Trivial"));
  MLDictionaryFeatureProvider input({{"a", MLMultiArray::fromFloats({1, 16}, randomValues(16))},
                                     {"b", MLMultiArray::fromFloats({1, 16}, randomValues(16))}});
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
  const double sgemm = secondsPerCall(0.3, [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
                1.0f, a.data(), static_cast<int>(k), b.data(), static_cast<int>(n), 0.0f, c.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(c.data());
  });
  const double op = secondsPerCall(0.3, [&] { benchmark::DoNotOptimize(model->prediction(input, options)); });
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input, options));
  state.counters["op_us"] = op * 1e6;
  state.counters["sgemm_us"] = sgemm * 1e6;
  state.counters["sgemm_over_op"] = sgemm / op;
  state.counters["GFLOPS"] = 2.0 * static_cast<double>(m * n * k) / op / 1e9;
}
BENCHMARK(Matmul)->Args({64, 64, 64})->Args({128, 128, 128})->Args({256, 256, 256})->Args({188, 1024, 640})->Args({512, 512, 512});

// Times `model` on `input` against `direct`, the two alternating call by call so that load from
// elsewhere on the machine weighs on both alike, and reports both and their ratio.
template <typename Direct>
void reportAgainst(benchmark::State& state, const MLModel& model, const MLFeatureProvider& input,
                   const MLPredictionOptions& options, double flops, Direct direct);

void DecodingStep(benchmark::State& state) {
  const std::int64_t threads = state.range(0);
  platform::dsp::ComputeThreads::setCount(static_cast<std::size_t>(threads));
  const DecodingStepModel step;
  constexpr auto cell = DecodingStepModel::cell, encoded = DecodingStepModel::encoded, joint = DecodingStepModel::joint,
                 vocabulary = DecodingStepModel::vocabulary;
  testing_support::TemporaryFolder folder;
  auto model = MLModel::load(step.writer().writeCompiled(folder.path(), "DecodingStep"));
  const auto input = step.input();
  auto options = DecodingStepModel::options();
  const auto& [w, r, bias, encoderWeights, predictorWeights, outputWeights, token, encoder] = step;

  std::vector<float> gates(4 * cell), fromEncoder(joint), fromPredictor(joint), logits(vocabulary);
  const double flops = 2.0 * (8.0 * cell * cell + encoded * joint + cell * joint + joint * vocabulary);
  auto gemv = [](bool transpose, std::int64_t rows, std::int64_t columns, const float* a, const float* x, float* y) {
    cblas_sgemv(CblasRowMajor, transpose ? CblasTrans : CblasNoTrans, static_cast<int>(rows), static_cast<int>(columns), 1.0f,
                a, static_cast<int>(columns), x, 1, 1.0f, y, 1);
  };
  reportAgainst(state, *model, input, options, flops, [&] {
    gemv(false, 4 * cell, cell, w.data(), token.data(), gates.data());
    gemv(false, 4 * cell, cell, r.data(), token.data(), gates.data());
    gemv(true, encoded, joint, encoderWeights.data(), encoder.data(), fromEncoder.data());
    gemv(true, cell, joint, predictorWeights.data(), token.data(), fromPredictor.data());
    gemv(true, joint, vocabulary, outputWeights.data(), fromPredictor.data(), logits.data());
    benchmark::DoNotOptimize(logits.data());
  });
  // Steps back to back, as a decoder runs them: whatever part of the weights the caches hold
  // from one step serves the next (the alternating figures above read every weight from memory).
  state.counters["steady_op_us"] = secondsPerCall(0.5, [&] { model->prediction(input, options); }) * 1e6;
  // The same, call by call: the fastest and the median of 100 steps back to back.
  std::vector<double> steps;
  for (int i = 0; i < 100; ++i) {
    const auto start = Clock::now();
    model->prediction(input, options);
    steps.push_back(std::chrono::duration<double>(Clock::now() - start).count() * 1e6);
  }
  std::sort(steps.begin(), steps.end());
  state.counters["step_min_us"] = steps.front();
  state.counters["step_median_us"] = steps[steps.size() / 2];
  platform::dsp::ComputeThreads::setCount(1);
  if (threads == 1) {
    testing_support::recordGoal(state, "DecodingStep", "direct_over_op", testing_support::Goal::atLeast, 0.9);
  }
}
// On 1 thread (the case with a goal) and on 4; the direct calls run on one thread either way.
BENCHMARK(DecodingStep)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void CacheStep(benchmark::State& state) {
  constexpr std::int64_t layers = 28, heads = 8, width = 128;
  const std::int64_t positions = state.range(0);
  testing_support::TemporaryFolder folder;
  ModelWriter writer;
  writer.input("entry", MLMultiArrayDataType::float32, {layers, heads, 1, width})
      .input("position", MLMultiArrayDataType::int32, {1})
      .state("cache", MLMultiArrayDataType::float32, {layers, heads, positions, width}, "next")
      .op("slice_update", {"cache", "entry", "position"}, {"next"}, {{"axis", 2}})
      .op("identity", {"position"}, {"written"})
      .output("written", MLMultiArrayDataType::float32, {1});
  std::shared_ptr<MLModel> model;
  try {
    model = MLModel::load(writer.writeCompiled(folder.path(), "CacheStep"));
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  auto cache = model->makeState();
  const auto entryValues = randomValues(static_cast<std::size_t>(layers * heads * width));
  auto entry = MLMultiArray::fromFloats({layers, heads, 1, width}, entryValues);
  auto position = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  MLDictionaryFeatureProvider input({{"entry", entry}, {"position", position}});
  MLPredictionOptions options;
  options.outputBackings["written"] = MLMultiArray::make({1}, MLMultiArrayDataType::float32);

  std::vector<float> bare(static_cast<std::size_t>(layers * heads * positions * width));
  std::int64_t next = 0;
  const double copy = secondsPerCall(0.3, [&] {
    next = (next + 1) % positions;
    for (std::int64_t row = 0; row < layers * heads; ++row) {
      std::memcpy(bare.data() + (row * positions + next) * width, entryValues.data() + row * width, width * sizeof(float));
    }
    benchmark::DoNotOptimize(bare.data());
  });
  auto step = [&] {
    position->setValue(0, static_cast<double>(next = (next + 1) % positions));
    model->prediction(input, *cache, options);
  };
  // One pass over every position first: a fresh state's pages are mapped on first write, which
  // the already written baseline never pays.
  for (std::int64_t i = 0; i < positions; ++i) step();
  const double stepSeconds = secondsPerCall(0.3, step);
  for (auto _ : state) step();
  state.counters["step_us"] = stepSeconds * 1e6;
  state.counters["copy_us"] = copy * 1e6;
  state.counters["step_over_copy"] = stepSeconds / copy;
}
BENCHMARK(CacheStep)->Arg(512)->Arg(2048);

// Times `model` on `input` against `direct`, the two alternating call by call so that load from
// elsewhere on the machine weighs on both alike, and reports both and their ratio.
template <typename Direct>
void reportAgainst(benchmark::State& state, const MLModel& model, const MLFeatureProvider& input,
                   const MLPredictionOptions& options, double flops, Direct direct) {
  direct();
  model.prediction(input, options);
  Clock::duration opTime{}, directTime{};
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(model.prediction(input, options));
    const auto middle = Clock::now();
    direct();
    opTime += middle - start;
    directTime += Clock::now() - middle;
  }
  const auto calls = static_cast<double>(state.iterations());
  const double op = std::chrono::duration<double>(opTime).count() / calls;
  const double directSeconds = std::chrono::duration<double>(directTime).count() / calls;
  state.counters["op_us"] = op * 1e6;
  state.counters["direct_us"] = directSeconds * 1e6;
  state.counters["direct_over_op"] = directSeconds / op;
  state.counters["GFLOPS"] = flops / op / 1e9;
}

// A 3x3 convolution, stride 1, padded by 1: channels in, channels out, square image side.
void Conv2d(benchmark::State& state) {
  const std::int64_t cin = state.range(0), cout = state.range(1), side = state.range(2), k = 3;
  testing_support::TemporaryFolder folder;
  const auto x = randomValues(static_cast<std::size_t>(cin * side * side));
  const auto w = randomValues(static_cast<std::size_t>(cout * cin * k * k));
  ModelWriter writer;
  writer.input("x", MLMultiArrayDataType::float32, {1, cin, side, side})
      .constant("w", MLMultiArrayDataType::float32, {cout, cin, k, k}, w)
      .op("conv2d", {"x", "w"}, {"y"}, {{"padding", {1, 1, 1, 1}}})
      .output("y", MLMultiArrayDataType::float32, {1, cout, side, side});
  auto model = MLModel::load(writer.writeCompiled(folder.path(), "Conv2d"));
  MLDictionaryFeatureProvider input({{"x", MLMultiArray::fromFloats({1, cin, side, side}, x)}});
  MLPredictionOptions options;
  options.outputBackings["y"] = MLMultiArray::make({1, cout, side, side}, MLMultiArrayDataType::float32);

  const std::int64_t taps = cin * k * k, pixels = side * side;
  std::vector<float> columns(static_cast<std::size_t>(taps * pixels));
  std::vector<float> y(static_cast<std::size_t>(cout * pixels));
  reportAgainst(state, *model, input, options, 2.0 * static_cast<double>(cout * taps * pixels), [&] {
    for (std::int64_t c = 0; c < cin; ++c) {
      for (std::int64_t kh = 0; kh < k; ++kh) {
        for (std::int64_t kw = 0; kw < k; ++kw) {
          float* row = columns.data() + ((c * k + kh) * k + kw) * pixels;
          for (std::int64_t i = 0; i < side; ++i) {
            for (std::int64_t j = 0; j < side; ++j) {
              const std::int64_t r = i + kh - 1, q = j + kw - 1;
              row[i * side + j] = r >= 0 && r < side && q >= 0 && q < side ? x[static_cast<std::size_t>((c * side + r) * side + q)] : 0.0f;
            }
          }
        }
      }
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(cout), static_cast<int>(pixels), static_cast<int>(taps),
                1.0f, w.data(), static_cast<int>(taps), columns.data(), static_cast<int>(pixels), 0.0f, y.data(), static_cast<int>(pixels));
    benchmark::DoNotOptimize(y.data());
  });
}
BENCHMARK(Conv2d)->Args({32, 64, 64})->Args({64, 128, 32})->Args({128, 128, 16})->Unit(benchmark::kMillisecond);

// An upsampling transposed convolution (kernel 2 x stride): channels in, channels out, input
// length, stride.
void ConvTranspose1d(benchmark::State& state) {
  const std::int64_t cin = state.range(0), cout = state.range(1), length = state.range(2), stride = state.range(3);
  const std::int64_t k = 2 * stride, outLength = (length - 1) * stride + k;
  testing_support::TemporaryFolder folder;
  const auto x = randomValues(static_cast<std::size_t>(cin * length));
  const auto w = randomValues(static_cast<std::size_t>(cin * cout * k));
  ModelWriter writer;
  writer.input("x", MLMultiArrayDataType::float32, {1, cin, length})
      .constant("w", MLMultiArrayDataType::float32, {cin, cout, k}, w)
      .op("conv_transpose1d", {"x", "w"}, {"y"}, {{"stride", stride}})
      .output("y", MLMultiArrayDataType::float32, {1, cout, outLength});
  auto model = MLModel::load(writer.writeCompiled(folder.path(), "ConvTranspose1d"));
  MLDictionaryFeatureProvider input({{"x", MLMultiArray::fromFloats({1, cin, length}, x)}});
  MLPredictionOptions options;
  options.outputBackings["y"] = MLMultiArray::make({1, cout, outLength}, MLMultiArrayDataType::float32);

  const std::int64_t taps = cout * k;
  std::vector<float> columns(static_cast<std::size_t>(taps * length));
  std::vector<float> y(static_cast<std::size_t>(cout * outLength));
  reportAgainst(state, *model, input, options, 2.0 * static_cast<double>(taps * length * cin), [&] {
    cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(taps), static_cast<int>(length), static_cast<int>(cin),
                1.0f, w.data(), static_cast<int>(taps), x.data(), static_cast<int>(length), 0.0f, columns.data(), static_cast<int>(length));
    std::fill(y.begin(), y.end(), 0.0f);
    for (std::int64_t row = 0; row < taps; ++row) {
      float* channel = y.data() + (row / k) * outLength + row % k;
      const float* from = columns.data() + row * length;
      for (std::int64_t t = 0; t < length; ++t) channel[t * stride] += from[t];
    }
    benchmark::DoNotOptimize(y.data());
  });
}
BENCHMARK(ConvTranspose1d)->Args({512, 256, 100, 4})->Args({256, 128, 400, 5})->Args({64, 32, 4000, 8})->Unit(benchmark::kMillisecond);

constexpr std::size_t windowSamples = 240000;

void FloatToHalf(benchmark::State& state) {
  const auto values = randomValues(windowSamples);
  std::vector<std::uint16_t> halves(windowSamples);
  std::vector<float> copy(windowSamples);
  const double memcpySeconds = secondsPerCall(0.3, [&] {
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
