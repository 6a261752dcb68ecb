// A key/value cache as decoders keep one: a state that each step writes one position of, at a
// position given as an input, updated in place and read whole by the same step.
#include <gtest/gtest.h>

#include <random>

#include "Platform/ML/NSError.hpp"
#include "Platform/ML/OpRegistry.hpp"
#include "Platform/ML/Tensor.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"

namespace key_value_cache_tests {

using namespace ml_test;

namespace {

constexpr std::int64_t layers = 2, heads = 3, positions = 512, width = 4;

// The runtime's slice_update when the registry has it; otherwise a minimal stand-in with the
// same contract (inputs data, update, offset; "axis"; may write over data), so that the
// runtime's in-place state path is tested either way.
std::string sliceUpdateKind() {
  using namespace platform::ml;
  static const std::string kind = [] {
    if (OpRegistry::shared().find("slice_update")) return std::string("slice_update");
    OpRegistry::shared().add(OpDefinition{"test_slice_update", 3, 3, 1, [](const std::vector<Shape>& in, const OpAttributes& attributes) {
      const std::size_t axis = ops::axis(attributes.integer("axis", 0), in[0].size());
      std::int64_t outer = 1, inner = 1;
      for (std::size_t d = 0; d < axis; ++d) outer *= in[0][d];
      for (std::size_t d = axis + 1; d < in[0].size(); ++d) inner *= in[0][d];
      const std::int64_t size = in[0][axis], rows = in[1][axis], count = elementCount(in[0]);
      auto plan = ops::single(in[0], [=](const OpCall& call) {
        const auto offset = static_cast<std::int64_t>(call.inputs[2]->data()[0]);
        if (offset < 0 || offset > size - rows) throw OpError("offset outside the axis");
        float* out = call.outputs[0]->data();
        if (out != call.inputs[0]->data()) std::copy(call.inputs[0]->data(), call.inputs[0]->data() + count, out);
        for (std::int64_t o = 0; o < outer; ++o) {
          const float* from = call.inputs[1]->data() + o * rows * inner;
          std::copy(from, from + rows * inner, out + (o * size + offset) * inner);
        }
      });
      plan.mayWriteInput0 = true;
      return plan;
    }});
    return std::string("test_slice_update");
  }();
  return kind;
}

// next = slice_update(cache, entry, position) along the positions; totals = next summed over
// the positions, so every step reads the whole cache it has just written.
ModelWriter cacheStepModel() {
  ModelWriter writer;
  writer.input("entry", f32, {layers, heads, 1, width})
      .input("position", MLMultiArrayDataType::int32, {1})
      .state("cache", f32, {layers, heads, positions, width}, "next")
      .op(sliceUpdateKind(), {"cache", "entry", "position"}, {"next"}, {{"axis", 2}})
      .op("reduce_sum", {"next"}, {"totals"}, {{"axes", {2}}})
      .output("totals", f32, {layers, heads, width});
  return writer;
}

}  // namespace

TEST(KeyValueCacheTest, FiveHundredTwelveStepsWriteInPlaceAndMatchANaiveCache) {
  testing_support::TemporaryFolder folder;
  auto model = writeAndLoad(cacheStepModel(), folder.path());
  auto state = model->makeState();
  const float* cacheMemory = nullptr;
  state->withMultiArray("cache", [&](MLMultiArray& cache) { cacheMemory = cache.data<float>(); });

  std::vector<float> naive(static_cast<std::size_t>(layers * heads * positions * width), 0.0f);
  std::mt19937 generator(13);
  std::uniform_real_distribution<float> values(-1.0f, 1.0f);
  auto entry = MLMultiArray::make({layers, heads, 1, width}, f32);
  auto position = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  auto totals = MLMultiArray::make({layers, heads, width}, f32);
  platform::ml::MLPredictionOptions options;
  options.outputBackings["totals"] = totals;
  const MLDictionaryFeatureProvider input({{"entry", entry}, {"position", position}});
  std::uint64_t allocatedAfterFirstStep = 0;
  for (std::int64_t step = 0; step < positions; ++step) {
    // Positions in a shuffled order, so that a write at the wrong place shows.
    const std::int64_t at = (step * 173) % positions;
    position->setValue(0, static_cast<double>(at));
    for (std::int64_t i = 0; i < entry->count(); ++i) entry->setValue(i, values(generator));
    model->prediction(input, *state, options);
    if (step == 0) allocatedAfterFirstStep = platform::ml::TensorBuffer::bytesAllocated();

    std::vector<float> expected(static_cast<std::size_t>(layers * heads * width), 0.0f);
    for (std::int64_t row = 0; row < layers * heads; ++row) {
      for (std::int64_t j = 0; j < width; ++j) naive[((row * positions) + at) * width + j] = static_cast<float>(entry->value(row * width + j));
      for (std::int64_t p = 0; p < positions; ++p) {
        for (std::int64_t j = 0; j < width; ++j) expected[row * width + j] += naive[((row * positions) + p) * width + j];
      }
    }
    ASSERT_NO_FATAL_FAILURE(expectValues(totals->floats(), expected, 1e-5f)) << "step " << step;
  }
  EXPECT_EQ(platform::ml::TensorBuffer::bytesAllocated(), allocatedAfterFirstStep) << "a step copied the cache";
  state->withMultiArray("cache", [&](MLMultiArray& cache) {
    EXPECT_EQ(cache.data<float>(), cacheMemory);
    EXPECT_EQ(cache.floats(), naive);
  });

  // A position past the cache fails the step and leaves the cache as it was.
  position->setValue(0, static_cast<double>(positions));
  EXPECT_THROW(model->prediction(input, *state, options), platform::ml::NSError);
  state->withMultiArray("cache", [&](MLMultiArray& cache) { EXPECT_EQ(cache.floats(), naive); });
}

}  // namespace key_value_cache_tests
