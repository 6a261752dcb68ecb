// A matmul whose weights (and bias) are constants runs through weights laid out once at load:
// its outputs agree, within float32 rounding, with the same model given the same weights as
// inputs (the general product), on one thread and on several.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/Tensor.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"
#include "tests/support/ComputeThreadCount.hpp"
#include "tests/support/OneDnnPathTest.hpp"
#include "tests/support/RandomValues.hpp"

namespace packed_weight_tests {

using namespace ml_test;
using PackedWeightTest = testing_support::OneDnnPathTest;
using platform::ml::MLMultiArrayDataType;
using testing_support::uniformRandomValues;

struct Case {
  const char* name;
  Shape a;          // [..., M, K]
  Shape weights;    // [K, N], or [N, K] transposed
  bool transposed;
  bool biased;
  MLMultiArrayDataType stored;  // of the constant weights
};

// The model y = matmul(x, w[, b]) with w and b constants (`packed`) or inputs.
ModelWriter model(const Case& c, std::int64_t n, const std::vector<float>& w, const std::vector<float>& b, bool packed) {
  ModelWriter writer;
  writer.input("x", f32, c.a);
  if (packed) {
    writer.constant("w", c.stored, c.weights, w);
    if (c.biased) writer.constant("b", f32, {n}, b);
  } else {
    writer.input("w", f32, c.weights);
    if (c.biased) writer.input("b", f32, {n});
  }
  std::vector<std::string> operands{"x", "w"};
  if (c.biased) operands.push_back("b");
  Shape out(c.a.begin(), c.a.end() - 1);
  out.push_back(n);
  return writer.op("matmul", operands, {"y"}, {{"transpose_b", c.transposed}}).output("y", f32, out);
}

TEST_F(PackedWeightTest, ConstantWeightsGiveTheOutputsOfTheGeneralProduct) {
  const Case cases[] = {
      {"rows", {40, 64}, {64, 300}, false, true, MLMultiArrayDataType::float32},
      {"batched rows", {2, 48, 128}, {128, 520}, false, true, MLMultiArrayDataType::float32},
      {"transposed weights without bias", {33, 70}, {90, 70}, true, false, MLMultiArrayDataType::float32},
      {"float16 weights", {20, 32}, {32, 40}, false, true, MLMultiArrayDataType::float16},
      {"one row", {1, 64}, {64, 96}, false, true, MLMultiArrayDataType::float32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t n = c.transposed ? c.weights[0] : c.weights[1];
    // Weights that float16 holds exactly, so both models multiply the same values.
    auto w = uniformRandomValues(static_cast<std::size_t>(c.weights[0] * c.weights[1]), 1.0f, 7);
    for (float& value : w) value = static_cast<float>(static_cast<int>(value * 256.0f)) / 256.0f;
    const auto b = uniformRandomValues(static_cast<std::size_t>(n), 1.0f, 8);
    const auto x = uniformRandomValues(static_cast<std::size_t>(platform::ml::elementCount(c.a)), 1.0f, 9);
    testing_support::TemporaryFolder folder;
    auto packed = writeAndLoad(model(c, n, w, b, true), folder.path(), "Packed");
    auto general = writeAndLoad(model(c, n, w, b, false), folder.path(), "General");
    std::map<std::string, std::shared_ptr<MLMultiArray>> inputs{{"x", array(c.a, x)}, {"w", array(c.weights, w)}};
    if (c.biased) inputs["b"] = array({n}, b);
    const auto expected = predict(*general, inputs, "y")->floats();
    for (const std::size_t threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      const testing_support::ComputeThreadCount count(threads);
      const auto actual = predict(*packed, {{"x", array(c.a, x)}}, "y")->floats();
      expectValues(actual, expected, 1e-4f);
    }
  }
}

// The same for a bidirectional lstm's input weights and bias (each direction's laid out once),
// over several frames and over one frame of two sequences.
TEST_F(PackedWeightTest, ConstantLstmWeightsGiveTheOutputsOfTheGeneralProduct) {
  constexpr std::int64_t inputs = 20, hidden = 8, directions = 2, batch = 2;
  const Shape wShape{directions, 4 * hidden, inputs}, rShape{directions, 4 * hidden, hidden}, biasShape{directions, 4 * hidden};
  const auto w = uniformRandomValues(static_cast<std::size_t>(platform::ml::elementCount(wShape)), 0.5f, 11);
  const auto r = uniformRandomValues(static_cast<std::size_t>(platform::ml::elementCount(rShape)), 0.5f, 12);
  const auto bias = uniformRandomValues(static_cast<std::size_t>(platform::ml::elementCount(biasShape)), 0.5f, 13);
  for (const std::int64_t steps : {6, 1}) {
    SCOPED_TRACE(testing::Message() << steps << " frames");
    const Shape xShape{steps, batch, inputs}, yShape{steps, batch, directions * hidden};
    const auto x = uniformRandomValues(static_cast<std::size_t>(platform::ml::elementCount(xShape)), 1.0f, 14);
    auto lstm = [&](bool packed) {
      ModelWriter writer;
      writer.input("x", f32, xShape);
      if (packed) writer.constant("w", f32, wShape, w).constant("r", f32, rShape, r).constant("bias", f32, biasShape, bias);
      else writer.input("w", f32, wShape).input("r", f32, rShape).input("bias", f32, biasShape);
      writer.op("lstm", {"x", "w", "r", "bias"}, {"y", "h", "c"}, {{"direction", "bidirectional"}}).output("y", f32, yShape);
      return writer;
    };
    testing_support::TemporaryFolder folder;
    auto packed = writeAndLoad(lstm(true), folder.path(), "Packed");
    auto general = writeAndLoad(lstm(false), folder.path(), "General");
    const auto expected =
        predict(*general, {{"x", array(xShape, x)}, {"w", array(wShape, w)}, {"r", array(rShape, r)}, {"bias", array(biasShape, bias)}}, "y")
            ->floats();
    expectValues(predict(*packed, {{"x", array(xShape, x)}}, "y")->floats(), expected, 1e-5f);
  }
}

}  // namespace packed_weight_tests
