// Every op through the whole path: writer -> compiled folder -> load -> predict, against
// results worked out by hand (closed forms noted where a value is not obvious).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/ML/OpRegistry.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"

using namespace ml_test;
using nlohmann::json;

namespace {

struct Operand {
  Shape shape;
  std::vector<float> values;
};

struct OpCase {
  std::string name;
  std::string kind;
  std::vector<Operand> inputs;
  json attributes;
  std::vector<Operand> outputs;
};

const float inf = std::numeric_limits<float>::infinity();

std::vector<OpCase> opCases() {
  return {
      {"add broadcasts a row", "add", {{{2, 3}, {1, 2, 3, 4, 5, 6}}, {{3}, {10, 20, 30}}}, {}, {{{2, 3}, {11, 22, 33, 14, 25, 36}}}},
      {"sub broadcasts both ways", "sub", {{{2, 1}, {1, 2}}, {{1, 3}, {1, 2, 3}}}, {}, {{{2, 3}, {0, -1, -2, 1, 0, -1}}}},
      {"mul by a scalar", "mul", {{{3}, {1, 2, 3}}, {{1}, {2}}}, {}, {{{3}, {2, 4, 6}}}},
      {"div", "div", {{{2}, {1, 9}}, {{2}, {4, 3}}}, {}, {{{2}, {0.25f, 3}}}},
      {"pow", "pow", {{{2}, {2, 3}}, {{2}, {3, 2}}}, {}, {{{2}, {8, 9}}}},
      {"maximum", "maximum", {{{3}, {1, 5, 3}}, {{3}, {4, 2, 3}}}, {}, {{{3}, {4, 5, 3}}}},
      {"minimum", "minimum", {{{3}, {1, 5, 3}}, {{3}, {4, 2, 3}}}, {}, {{{3}, {1, 2, 3}}}},
      {"identity", "identity", {{{2}, {-1, 7}}}, {}, {{{2}, {-1, 7}}}},
      {"neg", "neg", {{{2}, {-1, 7}}}, {}, {{{2}, {1, -7}}}},
      {"abs", "abs", {{{2}, {-3, 2}}}, {}, {{{2}, {3, 2}}}},
      {"relu", "relu", {{{3}, {-1, 0, 2}}}, {}, {{{3}, {0, 0, 2}}}},
      // sigmoid(ln 3) = 3/4; tanh(ln 2) = (2 - 1/2) / (2 + 1/2) = 0.6
      {"sigmoid", "sigmoid", {{{2}, {0, std::log(3.0f)}}}, {}, {{{2}, {0.5f, 0.75f}}}},
      {"tanh", "tanh", {{{2}, {0, std::log(2.0f)}}}, {}, {{{2}, {0, 0.6f}}}},
      {"exp", "exp", {{{2}, {0, std::log(2.0f)}}}, {}, {{{2}, {1, 2}}}},
      {"log", "log", {{{2}, {1, std::exp(2.0f)}}}, {}, {{{2}, {0, 2}}}},
      {"sqrt", "sqrt", {{{2}, {4, 9}}}, {}, {{{2}, {2, 3}}}},
      // silu(ln 3) = ln 3 x 3/4; gelu(1) = (1 + erf(1/sqrt 2)) / 2
      {"silu", "silu", {{{1}, {std::log(3.0f)}}}, {}, {{{1}, {0.8239592f}}}},
      {"gelu", "gelu", {{{2}, {0, 1}}}, {}, {{{2}, {0, 0.8413447f}}}},
      {"clip", "clip", {{{3}, {-2, 0.5f, 3}}}, {{"min", -1}, {"max", 1}}, {{{3}, {-1, 0.5f, 1}}}},
      {"cast to float16 rounds", "cast", {{{2}, {1.0001f, 65520}}}, {{"dtype", "float16"}}, {{{2}, {1, inf}}}},
      {"cast to int32 truncates", "cast", {{{2}, {2.7f, -2.7f}}}, {{"dtype", "int32"}}, {{{2}, {2, -2}}}},
      {"reshape infers a dimension", "reshape", {{{2, 3}, {1, 2, 3, 4, 5, 6}}}, {{"shape", {3, -1}}}, {{{3, 2}, {1, 2, 3, 4, 5, 6}}}},
      {"transpose", "transpose", {{{2, 3}, {1, 2, 3, 4, 5, 6}}}, {{"perm", {1, 0}}}, {{{3, 2}, {1, 4, 2, 5, 3, 6}}}},
      {"transpose rank 3", "transpose", {{{2, 1, 2}, {1, 2, 3, 4}}}, {{"perm", {2, 0, 1}}}, {{{2, 2, 1}, {1, 3, 2, 4}}}},
      {"slice from the end", "slice", {{{2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}}}, {{"axis", 1}, {"start", 1}, {"end", -1}}, {{{2, 2}, {2, 3, 6, 7}}}},
      {"slice with a step", "slice", {{{2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}}}, {{"axis", -1}, {"step", 2}}, {{{2, 2}, {1, 3, 5, 7}}}},
      {"concat rows", "concat", {{{1, 2}, {1, 2}}, {{2, 2}, {3, 4, 5, 6}}}, {{"axis", 0}}, {{{3, 2}, {1, 2, 3, 4, 5, 6}}}},
      {"concat columns", "concat", {{{2, 1}, {1, 2}}, {{2, 2}, {3, 4, 5, 6}}}, {{"axis", 1}}, {{{2, 3}, {1, 3, 4, 2, 5, 6}}}},
      {"gather rows with a negative index", "gather", {{{3, 2}, {1, 2, 3, 4, 5, 6}}, {{2}, {2, -3}}}, {{"axis", 0}}, {{{2, 2}, {5, 6, 1, 2}}}},
      {"gather columns", "gather", {{{2, 3}, {1, 2, 3, 4, 5, 6}}, {{1}, {1}}}, {{"axis", 1}}, {{{2, 1}, {2, 5}}}},
      {"reduce_sum last axis", "reduce_sum", {{{2, 3}, {1, 2, 3, 4, 5, 6}}}, {{"axes", {1}}}, {{{2}, {6, 15}}}},
      {"reduce_sum keepdims", "reduce_sum", {{{2, 3}, {1, 2, 3, 4, 5, 6}}}, {{"axes", {-1}}, {"keepdims", true}}, {{{2, 1}, {6, 15}}}},
      {"reduce_sum everything", "reduce_sum", {{{2, 3}, {1, 2, 3, 4, 5, 6}}}, {{"axes", {0, 1}}}, {{{1}, {21}}}},
      {"reduce_mean", "reduce_mean", {{{2, 3}, {1, 2, 3, 4, 5, 6}}}, {{"axes", {0}}}, {{{3}, {2.5f, 3.5f, 4.5f}}}},
      {"reduce_max", "reduce_max", {{{2, 3}, {1, 3, 2, 6, 4, 5}}}, {}, {{{2}, {3, 6}}}},
      // exp of the logits is 1, 2, 5 (sum 8)
      {"softmax", "softmax", {{{1, 3}, {0, std::log(2.0f), std::log(5.0f)}}}, {}, {{{1, 3}, {0.125f, 0.25f, 0.625f}}}},
      {"log_softmax", "log_softmax", {{{1, 3}, {0, std::log(2.0f), std::log(5.0f)}}}, {},
       {{{1, 3}, {-2.0794415f, -1.3862944f, -0.4700036f}}}},
      {"softmax of huge logits", "softmax", {{{2}, {1000, 1000}}}, {{"axis", 0}}, {{{2}, {0.5f, 0.5f}}}},
      {"argmax keeps the first maximum", "argmax", {{{2, 3}, {1, 5, 5, 7, 0, 2}}}, {}, {{{2}, {1, 0}}}},
      {"matmul", "matmul", {{{2, 3}, {1, 2, 3, 4, 5, 6}}, {{3, 2}, {1, 0, 0, 1, 1, 1}}}, {}, {{{2, 2}, {4, 5, 10, 11}}}},
      {"matmul with bias and transposed weight", "matmul",
       {{{2, 3}, {1, 2, 3, 4, 5, 6}}, {{2, 3}, {1, 0, 1, 0, 1, 1}}, {{2}, {0.5f, -1}}}, {{"transpose_b", true}},
       {{{2, 2}, {4.5f, 4, 10.5f, 10}}}},
      {"matmul batched", "matmul", {{{2, 1, 2}, {1, 2, 3, 4}}, {{2, 2, 1}, {1, 1, 2, 0}}}, {}, {{{2, 1, 1}, {3, 6}}}},
      {"matmul transposed input", "matmul", {{{2, 1}, {1, 2}}, {{2, 2}, {1, 2, 3, 4}}}, {{"transpose_a", true}}, {{{1, 2}, {7, 10}}}},
      // out[t] = x[t] - x[t + 2]
      {"conv1d", "conv1d", {{{1, 1, 5}, {1, 2, 3, 4, 5}}, {{1, 1, 3}, {1, 0, -1}}}, {}, {{{1, 1, 3}, {-2, -2, -2}}}},
      {"conv1d padded", "conv1d", {{{1, 1, 5}, {1, 2, 3, 4, 5}}, {{1, 1, 3}, {1, 0, -1}}}, {{"padding", {1, 1}}},
       {{{1, 1, 5}, {-2, -2, -2, -2, 4}}}},
      // x0[0] + x0[2] + x1[2] + bias = 1 + 3 + 30 + 1
      {"conv1d dilated strided with bias", "conv1d",
       {{{1, 2, 4}, {1, 2, 3, 4, 10, 20, 30, 40}}, {{1, 2, 2}, {1, 1, 0, 1}}, {{1}, {1}}}, {{"dilation", 2}, {"stride", 2}},
       {{{1, 1, 1}, {35}}}},
      {"conv1d grouped", "conv1d", {{{1, 2, 3}, {1, 2, 3, 4, 5, 6}}, {{2, 1, 1}, {2, 3}}}, {{"groups", 2}},
       {{{1, 2, 3}, {2, 4, 6, 12, 15, 18}}}},
      // gates: i = 0, f = ln 3, g = 1, o = ln 3; c' = 3/4 x 1/2 + 1/2 tanh 1; h' = 3/4 tanh c'
      {"lstm_cell", "lstm_cell",
       {{{1, 1}, {1}}, {{1, 1}, {1}}, {{1, 1}, {0.5f}}, {{4, 1}, {0, std::log(3.0f), 0.5f, 0}},
        {{4, 1}, {0, 0, 0.5f, std::log(3.0f)}}, {{4}, {0, 0, 0, 0}}},
       {}, {{{1, 1}, {0.4789460f}}, {{1, 1}, {0.7557971f}}}},
      // mean 2.5, variance 1.25: (x - 2.5) / sqrt(1.25)
      {"layer_norm", "layer_norm", {{{1, 4}, {1, 2, 3, 4}}}, {{"epsilon", 0}},
       {{{1, 4}, {-1.3416408f, -0.4472136f, 0.4472136f, 1.3416408f}}}},
      {"layer_norm with scale and offset", "layer_norm", {{{1, 4}, {1, 2, 3, 4}}, {{4}, {1, 1, 2, 2}}, {{4}, {0, 0, 0, 1}}},
       {{"epsilon", 0}}, {{{1, 4}, {-1.3416408f, -0.4472136f, 0.8944272f, 3.6832816f}}}},
  };
}

class OpRoundTripTest : public ::testing::Test {
 protected:
  testing_support::TemporaryFolder folder_;
};

}  // namespace

TEST_F(OpRoundTripTest, EveryOpComputesItsHandWorkedResult) {
  std::set<std::string> covered;
  for (const auto& entry : opCases()) {
    SCOPED_TRACE(entry.name);
    covered.insert(entry.kind);
    ModelWriter writer;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::map<std::string, std::shared_ptr<MLMultiArray>> features;
    for (std::size_t i = 0; i < entry.inputs.size(); ++i) {
      inputNames.push_back("in" + std::to_string(i));
      writer.input(inputNames.back(), f32, entry.inputs[i].shape);
      features[inputNames.back()] = array(entry.inputs[i].shape, entry.inputs[i].values);
    }
    for (std::size_t i = 0; i < entry.outputs.size(); ++i) outputNames.push_back("out" + std::to_string(i));
    writer.op(entry.kind, inputNames, outputNames, entry.attributes.is_null() ? json::object() : entry.attributes);
    for (std::size_t i = 0; i < entry.outputs.size(); ++i) writer.output(outputNames[i], f32, entry.outputs[i].shape);
    auto model = writeAndLoad(writer, folder_.path());
    for (std::size_t i = 0; i < entry.outputs.size(); ++i) {
      auto result = predict(*model, features, outputNames[i]);
      EXPECT_EQ(result->shape(), entry.outputs[i].shape);
      expectValues(result->floats(), entry.outputs[i].values);
    }
  }
  for (const auto& kind : platform::ml::OpRegistry::shared().kinds()) {
    if (kind.rfind("test_", 0) == 0) continue;  // probes that other tests register for themselves
    EXPECT_TRUE(covered.count(kind)) << "op " << kind << " has no round-trip case";
  }
}

TEST_F(OpRoundTripTest, ConstantsOfEveryStoredTypeDecodeToTheirValues) {
  ModelWriter writer;
  writer.input("x", f32, {4})
      .constant("h", MLMultiArrayDataType::float16, {4}, {0.1f, 65504, -2, 0x1p-24f})
      .constant("d", MLMultiArrayDataType::float64, {4}, {1, 2, 3, 4})
      .constant("i", MLMultiArrayDataType::int32, {4}, {-1, 0, 7, 100000})
      .op("add", {"x", "h"}, {"a"})
      .op("add", {"d", "i"}, {"b"})
      .output("a", f32, {4})
      .output("b", f32, {4});
  auto model = writeAndLoad(writer, folder_.path());
  const auto inputs = std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", array({4}, {0, 0, 0, 0})}};
  // 0.1 stored as half is 0x2e66 = 0.0999755859375.
  expectValues(predict(*model, inputs, "a")->floats(), {0.0999755859375f, 65504, -2, 0x1p-24f}, 0);
  expectValues(predict(*model, inputs, "b")->floats(), {0, 2, 10, 100004}, 0);
}

TEST_F(OpRoundTripTest, ScriptedChainOfOpsFormsASmallNetwork) {
  // logits = relu(x W + b) V; the prediction is argmax over logits, delivered as int32.
  ModelWriter writer;
  writer.input("x", MLMultiArrayDataType::float16, {2, 2})
      .constant("W", f32, {2, 3}, {1, 0, -1, 0, 1, 1})
      .constant("b", f32, {3}, {0, 0, -10})
      .constant("V", f32, {3, 2}, {1, 0, 0, 1, 1, -1})
      .op("matmul", {"x", "W", "b"}, {"hidden"})
      .op("relu", {"hidden"}, {"active"})
      .op("matmul", {"active", "V"}, {"logits"})
      .op("argmax", {"logits"}, {"best"}, {{"axis", -1}})
      .output("logits", f32, {2, 2})
      .output("best", MLMultiArrayDataType::int32, {2});
  auto model = writeAndLoad(writer, folder_.path());
  auto x = MLMultiArray::make({2, 2}, MLMultiArrayDataType::float16);
  const std::vector<float> values = {1, 2, 3, -1};
  x->writeFloats(values.data());
  auto result = model->prediction(MLDictionaryFeatureProvider({{"x", x}}));
  // Row 1: hidden = [1, 2, -9] -> relu [1, 2, 0] -> logits [1, 2]; row 2: hidden = [3, -1, -14]
  // -> relu [3, 0, 0] -> logits [3, 0].
  expectValues(result->featureValue("logits")->multiArrayValue()->floats(), {1, 2, 3, 0});
  const auto best = result->featureValue("best")->multiArrayValue();
  ASSERT_EQ(best->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ(best->data<std::int32_t>()[0], 1);
  EXPECT_EQ(best->data<std::int32_t>()[1], 0);
}
