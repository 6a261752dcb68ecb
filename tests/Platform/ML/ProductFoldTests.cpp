// Products that read their operands and write their result through strides where a transpose
// swaps the two leading axes (attention heads), take a following multiply by a constant scalar
// as their alpha and apply a following SiLU: the same values as the ops computed one by one. The ops one by one
// are the same graph with the folded tensors also declared model outputs, which no fold may
// touch.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Platform/ML/Tensor.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"
#include "tests/support/RandomValues.hpp"

namespace product_fold_tests {

using namespace ml_test;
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

TEST(ProductFoldTest, StridedAndScaledProductsGiveTheResultsOfTheOpsOneByOne) {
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

}  // namespace product_fold_tests
