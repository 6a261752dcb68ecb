// What a loaded model costs in resident memory, read against the size of its weights: eight
// 2048 x 2048 float32 weight matrices (128 MiB) behind matmul + silu, the input [T, 2048] with
// T free in 1..1024, stored as float32 and as float16 (a 64 MiB file). Each case runs in a
// process of its own, forked from this one before it loads anything, so that neither the other
// case's pages nor the allocator's free lists count. The child loads the model and runs one
// prediction at T = 188 and one at T = 1 (the two row counts a recogniser's encoder and decoder
// use), then reads its resident set (VmRSS) and peak (VmHWM):
//  - "growth": resident growth over the float32 size of the weights, after load and both
//    predictions. Goal: at most 1.2 for each case: the weights are held once, in the layout the
//    products read, whatever their stored type (the arenas of a T = 188 run add about 3 MiB).
//  - "peak": the peak's growth over the same size, load included (no goal: shows whether load
//    held two forms of every weight at once).
//  - "load_ms", "first_ms": loading, and the first prediction at T = 188.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/PeakResident.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TemporaryHome.hpp"

using namespace platform::ml;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t width = 2048;
constexpr int layers = 8;
constexpr double weightBytes = layers * width * width * sizeof(float);

// What the child reports back through its pipe.
struct Measurement {
  bool ok = false;
  long beforeKiB = 0, afterKiB = 0, peakKiB = 0;
  double loadMs = 0, firstMs = 0;
  char error[256] = {};
};

std::filesystem::path writeModel(const std::filesystem::path& folder, MLMultiArrayDataType stored) {
  ModelWriter writer;
  writer.input("x", MLMultiArrayDataType::float32, {1, width}, {{1, 1024}, {width, width}});
  std::string last = "x";
  for (int layer = 0; layer < layers; ++layer) {
    const std::string name = std::to_string(layer);
    // Small weights keep eight layers of SiLU away from overflow.
    writer.constant("w" + name, stored, {width, width},
                    testing_support::uniformRandomValues(width * width, 0.02f, static_cast<unsigned>(layer + 1)));
    writer.op("matmul", {last, "w" + name}, {"p" + name}).op("silu", {"p" + name}, {"h" + name});
    last = "h" + name;
  }
  writer.output(last, MLMultiArrayDataType::float32, {1, width}, {{1, 1024}, {width, width}});
  return writer.writeCompiled(folder, stored == MLMultiArrayDataType::float16 ? "Half" : "Single");
}

void predict(const MLModel& model, std::int64_t rows) {
  auto x = MLMultiArray::fromFloats({rows, width}, testing_support::uniformRandomValues(static_cast<std::size_t>(rows * width), 1.0f, 7));
  const auto result = model.prediction(MLDictionaryFeatureProvider({{"x", x}}));
  benchmark::DoNotOptimize(result->featureValue("h7")->multiArrayValue()->dataPointer());
}

// The child's work: everything it allocates is its own, measured from before the load.
Measurement measure(const std::filesystem::path& model) {
  Measurement measurement;
  try {
    malloc_trim(0);
    testing_support::resetPeakResident();
    measurement.beforeKiB = testing_support::residentKiB();
    const auto start = Clock::now();
    const auto loaded = MLModel::load(model);
    const auto loadedAt = Clock::now();
    predict(*loaded, 188);
    measurement.firstMs = std::chrono::duration<double, std::milli>(Clock::now() - loadedAt).count();
    predict(*loaded, 1);
    measurement.loadMs = std::chrono::duration<double, std::milli>(loadedAt - start).count();
    measurement.afterKiB = testing_support::residentKiB();
    measurement.peakKiB = testing_support::peakResidentKiB();
    measurement.ok = true;
  } catch (const std::exception& error) {
    std::strncpy(measurement.error, error.what(), sizeof(measurement.error) - 1);
  }
  return measurement;
}

Measurement measureInChild(const std::filesystem::path& model) {
  int channel[2];
  if (::pipe(channel) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    const Measurement measurement = measure(model);
    const ssize_t written = ::write(channel[1], &measurement, sizeof measurement);
    ::_exit(written == static_cast<ssize_t>(sizeof measurement) ? 0 : 1);
  }
  ::close(channel[1]);
  Measurement measurement;
  std::strncpy(measurement.error, "the measuring process failed", sizeof(measurement.error) - 1);
  if (child > 0) {
    Measurement received;
    if (::read(channel[0], &received, sizeof received) == static_cast<ssize_t>(sizeof received)) measurement = received;
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ::close(channel[0]);
  return measurement;
}

void ModelMemory(benchmark::State& state, MLMultiArrayDataType stored, const char* label) {
  testing_support::TemporaryFolder folder;
  const auto model = writeModel(folder.path(), stored);
  malloc_trim(0);  // the writer's buffers are not the child's to carry
  Measurement measurement;
  for (auto _ : state) measurement = measureInChild(model);
  if (!measurement.ok) {
    state.SkipWithError(measurement.error);
    return;
  }
  state.counters["growth"] = static_cast<double>(measurement.afterKiB - measurement.beforeKiB) * 1024.0 / weightBytes;
  state.counters["peak"] = static_cast<double>(measurement.peakKiB - measurement.beforeKiB) * 1024.0 / weightBytes;
  state.counters["load_ms"] = measurement.loadMs;
  state.counters["first_ms"] = measurement.firstMs;
  testing_support::recordGoal(state, std::string("ModelMemory/") + label, "growth", testing_support::Goal::atMost, 1.2);
}

}  // namespace

BENCHMARK_CAPTURE(ModelMemory, float32, MLMultiArrayDataType::float32, "float32")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ModelMemory, float16, MLMultiArrayDataType::float16, "float16")->Iterations(1)->Unit(benchmark::kMillisecond);
