// Products that read their operands and write their result through strides where a transpose
// swaps the two leading axes (attention heads), take a following multiply by a constant scalar
// as their alpha and apply a following SiLU: the same values as the ops computed one by one. The ops one by one
// are the same graph with the folded tensors also declared model outputs, which no fold may
// touch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/Tensor.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"
#include "tests/support/OneDnnPathTest.hpp"
#include "tests/support/RandomValues.hpp"

namespace product_fold_tests {

using namespace ml_test;
using ProductFoldTest = testing_support::OneDnnPathTest;
using testing_support::uniformRandomValues;

constexpr std::int64_t heads = 3;

struct FoldCase {
  const char* name;
  bool transposeA, transposeB;  // the product's "transpose_a", "transpose_b"
  bool splitA, splitB;          // the operand reaches the product through a (1, 0, 2) transpose
  bool merge;                   // the result leaves through a (1, 0, 2) transpose
  bool scale;                   // the result is multiplied by a constant scalar
  bool bias;
  bool sharedB = false;    // B is one [k, n] matrix for every head
  bool constantB = false;  // that matrix is a constant: weights laid out at load
  bool silu = false;       // the result goes through silu first
};

// A [heads, m, k] (or [heads, k, m] with transpose_a) times B [heads, k, n] (or [heads, n, k]),
// m = 5, k = 7, n = 6: the operands are model inputs, split from [rows, heads, columns] where
// the case says so.
ModelWriter foldModel(const FoldCase& c, bool oneByOne) {
  constexpr std::int64_t m = 5, k = 7, n = 6;
  const Shape a = c.transposeA ? Shape{heads, k, m} : Shape{heads, m, k};
  const Shape b = c.sharedB ? Shape{k, n} : c.transposeB ? Shape{heads, n, k} : Shape{heads, k, n};
  ModelWriter writer;
  std::vector<std::pair<std::string, Shape>> seen;  // tensors a fold would hide: outputs when one by one
  auto operand = [&](const std::string& name, const Shape& shape, bool split) {
    if (!split) {
      writer.input(name, f32, shape);
      return name;
    }
    writer.input(name, f32, {shape[1], heads, shape[2]});
    writer.op("transpose", {name}, {name + "_heads"}, {{"perm", {1, 0, 2}}});
    seen.emplace_back(name + "_heads", shape);
    return name + "_heads";
  };
  if (c.constantB) writer.constant("b", f32, b, uniformRandomValues(static_cast<std::size_t>(k * n), 1.0f, 6));
  std::vector<std::string> inputs{operand("a", a, c.splitA), c.constantB ? "b" : operand("b", b, c.splitB)};
  if (c.bias) {
    writer.constant("bias", f32, {n}, uniformRandomValues(n, 1.0f, 5));
    inputs.push_back("bias");
  }
  writer.op("matmul", inputs, {"product"}, {{"transpose_a", c.transposeA}, {"transpose_b", c.transposeB}});
  std::string last = "product";
  Shape shape{heads, m, n};
  if (c.silu) {
    seen.emplace_back(last, shape);
    writer.op("silu", {last}, {"gated"});
    last = "gated";
  }
  if (c.scale) {
    seen.emplace_back(last, shape);
    writer.constant("factor", f32, {1}, {0.125f}).op("mul", {last, "factor"}, {"scaled"});
    last = "scaled";
  }
  if (c.merge) {
    seen.emplace_back(last, shape);
    writer.op("transpose", {last}, {"merged"}, {{"perm", {1, 0, 2}}});
    last = "merged";
    shape = {m, heads, n};
  }
  writer.output(last, f32, shape);  // a folded transpose's result is a model output too
  if (oneByOne) {
    for (const auto& [name, seenShape] : seen) writer.output(name, f32, seenShape);
  }
  return writer;
}

TEST_F(ProductFoldTest, StridedAndScaledProductsGiveTheResultsOfTheOpsOneByOne) {
  const FoldCase cases[] = {
      {"scores: both operands split, B transposed, scaled", false, true, true, true, false, true, false},
      {"context: B split, result merged", false, false, false, true, true, false, false},
      {"A split and read transposed, biased, merged", true, false, true, false, true, false, true},
      {"everything at once", true, true, true, true, true, true, false},
      {"a scale alone", false, false, false, false, false, true, false},
      {"a biased product keeps its multiply", false, false, true, false, false, true, true},
      {"A split, B shared by every head, merged", false, false, true, false, true, false, false, true},
      {"SiLU after constant weights and bias", false, false, false, false, false, false, true, true, true, true},
      {"SiLU after constant weights, A split", false, false, true, false, false, false, false, true, true, true},
      {"SiLU after a product of inputs", false, false, false, false, false, false, false, false, false, true},
      {"SiLU after a product of inputs, merged", false, false, false, true, true, false, false, false, false, true},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TemporaryFolder folder;
    const auto folded = writeAndLoad(foldModel(c, false), folder.path(), "Folded");
    const auto oneByOne = writeAndLoad(foldModel(c, true), folder.path(), "OneByOne");
    std::map<std::string, std::shared_ptr<MLMultiArray>> inputs;
    for (const auto& declared : folded->modelDescription().inputDescriptionsByName) {
      const Shape& shape = declared.second.multiArrayConstraint->shape;
      const auto count = static_cast<std::size_t>(platform::ml::elementCount(shape));
      inputs[declared.first] = array(shape, uniformRandomValues(count, 1.0f, declared.first == "a" ? 1 : 2));
    }
    const std::string y = c.merge ? "merged" : c.scale ? "scaled" : c.silu ? "gated" : "product";
    expectValues(predict(*folded, inputs, y)->floats(), predict(*oneByOne, inputs, y)->floats(), 1e-6f);
  }
}

// A multiply by 0, an infinity or NaN after a product stays an op: folded into the product's
// alpha, 0 would turn an infinite product into 0 (the kernel skips the sum) where the ops one by
// one give NaN. A's first row holds an infinity, so its products are infinite.
TEST_F(ProductFoldTest, ScaleByZeroOrANonFiniteFactorGivesTheResultsOfTheOpsOneByOne) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr std::int64_t m = 2, k = 3, n = 2;
  const std::vector<float> a{inf, 1, 2, 1, -2, 0.5f};
  const std::vector<float> b{1, 2, 0.5f, -1, 3, 0.25f};
  struct ScaleCase {
    const char* name;
    float factor;
    std::vector<float> expected;  // (a b) = [[inf, inf], [1.5, 4.125]] times the factor
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ScaleCase cases[] = {
      {"zero", 0.0f, {nan, nan, 0, 0}},
      {"negative zero", -0.0f, {nan, nan, 0, 0}},
      {"infinity", inf, {inf, inf, inf, inf}},
      {"NaN", nan, {nan, nan, nan, nan}},
      {"a half", 0.5f, {inf, inf, 0.75f, 2.0625f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool constantB : {false, true}) {
      SCOPED_TRACE(constantB ? "constant B" : "B an input");
      ModelWriter writer;
      writer.input("a", f32, {m, k});
      if (constantB) writer.constant("b", f32, {k, n}, b);
      else writer.input("b", f32, {k, n});
      writer.constant("factor", f32, {1}, {c.factor})
          .op("matmul", {"a", "b"}, {"product"})
          .op("mul", {"product", "factor"}, {"scaled"})
          .output("scaled", f32, {m, n});
      testing_support::TemporaryFolder folder;
      const auto model = writeAndLoad(writer, folder.path());
      std::map<std::string, std::shared_ptr<MLMultiArray>> inputs{{"a", array({m, k}, a)}};
      if (!constantB) inputs["b"] = array({k, n}, b);
      const auto actual = predict(*model, inputs, "scaled")->floats();
      ASSERT_EQ(actual.size(), c.expected.size());
      for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::isnan(c.expected[i])) EXPECT_TRUE(std::isnan(actual[i])) << "at " << i << ": " << actual[i];
        else EXPECT_EQ(actual[i], c.expected[i]) << "at " << i;
      }
    }
  }
}

}  // namespace product_fold_tests
