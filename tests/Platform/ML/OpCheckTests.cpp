// Each op's checks: attributes and shapes that cannot work fail at load with an NSError naming
// the op; positions read from tensors at run time fail the prediction with one naming the op,
// the value and the extent it missed.
#include <gtest/gtest.h>

#include <limits>

#include "Platform/ML/NSError.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"

namespace op_check_tests {

using namespace ml_test;
using nlohmann::json;
using platform::ml::NSError;
namespace mlerror = platform::ml::mlerror;

namespace {

// A model of one op that must not load. Only the input shapes are given, because these checks run
// before any values exist.
struct LoadCheck {
  std::string kind;
  std::vector<Shape> inputs;
  // Written as {} in a row, this becomes a null JSON value, which load replaces by an empty
  // object.
  json attributes;
  std::string expected;  // part of the error text after the op's name
};

// One row per rule, with shapes small enough to check by hand. For example, a conv_transpose1d of
// length 1 with kernel 1 yields (1 - 1) * 1 + 1 = 1 value, and a padding of 1 crops even that. A
// reflect pad of 3 on an axis of 3 fails because the edge value is not repeated, which leaves only
// 2 values to mirror. A bidirectional lstm needs a leading dimension of 2 in its weights, so the 1
// given there is refused.
std::vector<LoadCheck> loadChecks() {
  // 2^40 is a legal 64-bit dimension, but products of it are not usable: reps of 2^40 on both axes
  // overflow 64 bits, while 1024 * 2^40 = 2^50 still fits and must be refused for its size alone.
  const auto huge = std::int64_t{1} << 40;
  return {
      {"conv2d", {{1, 1, 4, 4}, {1, 1, 2, 2}}, {{"stride", {1}}}, "\"stride\" must have 2 values"},
      {"conv2d", {{1, 3, 4, 4}, {2, 1, 1, 1}}, {{"groups", 2}}, "2 groups do not divide 3 input and 2 output channels"},
      {"conv2d", {{1, 1, 2, 2}, {1, 1, 3, 3}}, {}, "shorter than the kernel span 3"},
      {"conv2d", {{1, 1, 4, 4}, {1, 1, 2, 2}}, {{"padding", {0, 0, -1, 0}}}, "padding must not be negative"},
      {"conv2d", {{1, 1, 4, 4}, {1, 1, 2, 2}}, {{"dilation", {0, 1}}}, "must be positive"},
      {"conv2d", {{1, 2, 4, 4}, {1, 1, 2, 2}}, {}, "does not fit input"},
      {"conv2d", {{1, 1, 4, 4}, {1, 1, 2, 2}, {2}}, {}, "bias must be [1]"},
      {"conv2d", {{1, 1, 4, 4}, {1, 1, 2, 2}}, {{"padding", {huge, huge, 0, 0}}}, "sizes too large"},
      {"conv_transpose1d", {{1, 1, 3}, {1, 1, 2}}, {{"stride", 2}, {"output_padding", 2}}, "must be below stride or dilation"},
      {"conv_transpose1d", {{1, 1, 1}, {1, 1, 1}}, {{"padding", {1, 0}}}, "crops the whole result"},
      {"conv_transpose1d", {{1, 2, 3}, {1, 1, 2}}, {}, "does not fit input"},
      {"conv_transpose1d", {{1, 2, 3}, {2, 1, 2}}, {{"groups", 3}}, "groups must be 1 to the input channels"},
      {"max_pool1d", {{1, 1, 4}}, {}, "attribute \"kernel\" is required"},
      {"avg_pool1d", {{1, 1, 4}}, {{"kernel", 2}, {"padding", {2, 0}}}, "padding must be below the kernel"},
      {"avg_pool1d", {{1, 4}}, {{"kernel", 2}}, "must have rank 3"},
      {"lstm", {{2, 1, 1}, {1, 4, 1}, {1, 4, 1}}, {{"direction", "sideways"}}, "unknown direction \"sideways\""},
      {"lstm", {{2, 1, 1}, {1, 4, 1}, {1, 4, 2}}, {}, "lstm R: shapes [1, 4, 2] and [1, 4, 1] differ"},
      {"lstm", {{2, 1, 1}, {1, 4, 1}, {1, 4, 1}}, {{"direction", "bidirectional"}}, "lstm W"},
      {"lstm", {{2, 1, 1}, {1, 4, 1}, {1, 4, 1}, {1, 4}, {1, 1, 1}}, {}, "h0 and c0 come together"},
      {"slice_update", {{2, 4}, {2, 5}, {1}}, {{"axis", 1}}, "is longer than"},
      {"slice_update", {{2, 4}, {3, 2}, {1}}, {{"axis", 1}}, "does not fit [2, 4] off axis 1"},
      {"slice_update", {{2, 4}, {2, 2}, {2}}, {{"axis", 1}}, "offset must hold one value"},
      {"scatter", {{3, 2}, {2}, {3, 2}}, {}, "do not have one row per index"},
      {"one_hot", {{2}}, {{"depth", 0}}, "\"depth\" must be positive"},
      {"one_hot", {{1024}}, {{"depth", huge}}, "result [1024, 1099511627776] is too large"},
      {"one_hot", {{2}}, {{"depth", 3}, {"axis", 2}}, "one_hot axis 2 is outside rank 2"},
      {"tile", {{2, 1}}, {{"reps", {2}}}, "one count per axis"},
      {"tile", {{2, 1}}, {{"reps", {huge, huge}}}, "too large"},
      {"expand", {{2, 3}}, {{"shape", {2, 2}}}, "does not stretch to [2, 2]"},
      {"expand", {{2, 3}}, {{"shape", {3}}}, "has a lower rank"},
      {"pad", {{1, 3}}, {{"pads", {3, 0}}, {"mode", "reflect"}}, "reflect by 3 needs an axis longer than 3"},
      {"pad", {{1, 3}}, {{"pads", {1, 0, 1}}}, "[before, after] pairs"},
      {"pad", {{1, 3}}, {{"pads", {1, 1}}, {"mode", "edge"}}, "unknown mode \"edge\""},
      {"pad", {{1, 3}}, {{"pads", {huge, 0}}}, "result [1, 1099511627779] is too large"},
      {"range", {}, {{"size", 4}, {"step", 0}}, "step not 0"},
      {"range", {}, {}, "attribute \"size\" is required"},
      {"range", {}, {{"size", -1}}, "\"size\" -1 is negative"},
      {"elu", {{2}}, {{"alpha", -1}}, "\"alpha\" -1.000000 is out of range"},
      {"softplus", {{2}}, {{"beta", 0}}, "\"beta\" 0.000000 is out of range"},
      {"leaky_relu", {{2}}, {{"alpha", "a lot"}}, "must be a number"},
      {"dequantize", {{2, 3}, {3}}, {}, "scale must be [1] or [2], got [3]"},
      {"dequantize", {{2, 3}, {2}, {3}}, {}, "zero_point must be [1] or [2], got [3]"},
      {"where", {{2}, {3}, {1}}, {}, "do not broadcast"},
  };
}

// A model that loads properly and fails only when run. It therefore needs input values and a
// correct output shape, neither of which a load check has to supply.
struct RunCheck {
  std::string name;
  std::string kind;
  std::vector<std::pair<Shape, std::vector<float>>> inputs;
  json attributes;
  Shape output;
  // Continues the error text straight after the op's header, so it begins with the op's own
  // prefix, such as "scatter: ".
  std::string expected;
};

std::vector<RunCheck> runChecks() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The target and update shared by the slice_update rows. The update is 2 long on an axis of 4,
  // so whole offsets 0 to 2 fit; 3 would need slots 3 and 4, and slot 4 does not exist.
  const std::vector<std::pair<Shape, std::vector<float>>> slice = {{{2, 4}, std::vector<float>(8, 0)}, {{2, 2}, {1, 2, 3, 4}}};
  // Works on a copy of the shared inputs, so each row gets exactly one offset tensor appended as
  // its third input.
  auto withOffset = [&](float offset) {
    auto inputs = slice;
    inputs.push_back({{1}, {offset}});
    return inputs;
  };
  // Offsets and indices arrive as floats, so a fraction or NaN is refused instead of being rounded
  // to some slot. Whole numbers are exact in float32 up to 2^24, the bound named in the message. A
  // negative index is an error for one_hot, which does not count back from the end.
  return {
      {"slice_update past the end", "slice_update", withOffset(3), {{"axis", 1}}, {2, 4},
       "slice_update: offset 3 with 2 rows lies outside an axis of 4"},
      {"slice_update before the start", "slice_update", withOffset(-1), {{"axis", 1}}, {2, 4},
       "slice_update: offset -1 with 2 rows lies outside an axis of 4"},
      {"slice_update at a fraction", "slice_update", withOffset(1.5f), {{"axis", 1}}, {2, 4},
       "slice_update: offset 1.500000 is not a whole number within +-2^24"},
      {"slice_update at NaN", "slice_update", withOffset(nan), {{"axis", 1}}, {2, 4}, "slice_update: offset nan is not a whole number"},
      {"scatter past the end", "scatter", {{{3, 1}, {0, 0, 0}}, {{1}, {3}}, {{1, 1}, {1}}}, {}, {3, 1},
       "scatter: index 3.000000 lies outside an axis of 3"},
      {"one_hot of a negative index", "one_hot", {{{2}, {0, -1}}}, {{"depth", 3}}, {2, 3},
       "one_hot: index -1.000000 lies outside an axis of 3"},
      {"one_hot past the depth", "one_hot", {{{1}, {3}}}, {{"depth", 3}}, {1, 3}, "one_hot: index 3.000000 lies outside"},
  };
}

// Shares one temporary folder among the models of a test. The test framework builds a new fixture
// for each test, so the folder and the counter start afresh.
class OpCheckTest : public ::testing::Test {
 protected:
  // A one-op model over inputs in0, in1... whose output out0 is declared `output`.
  std::shared_ptr<MLModel> load(const std::string& kind, const std::vector<Shape>& inputs, const json& attributes,
                                const Shape& output) {
    ModelWriter writer;
    std::vector<std::string> names;
    // Input names follow position, so in0 is the op's first operand. An op without inputs, such as
    // range with a size, passes through with an empty list.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      names.push_back("in" + std::to_string(i));
      writer.input(names.back(), f32, inputs[i]);
    }
    std::vector<std::string> outputs = {"out0"};
    // An lstm yields the sequence, the last hidden state and the last cell state, so it needs
    // three output names. Only out0 is declared as a model output.
    if (kind == "lstm") outputs = {"out0", "out1", "out2"};
    writer.op(kind, names, outputs, attributes.is_null() ? json::object() : attributes).output("out0", f32, output);
    // The counter gives each model a name of its own (Check0, Check1 and so on), so models loaded
    // from the shared folder do not collide.
    return writeAndLoad(writer, folder_.path(), "Check" + std::to_string(models_++));
  }
  testing_support::TemporaryFolder folder_;
  int models_ = 0;
};

}  // namespace

TEST_F(OpCheckTest, BadAttributesAndShapesFailAtLoadNamingTheOp) {
  for (const auto& check : loadChecks()) {
    SCOPED_TRACE(check.kind + " " + check.attributes.dump());
    try {
      // The output shape {1} is a filler, wrong for many rows. The text checks below tell the op's
      // own complaint from one about the declared output.
      load(check.kind, check.inputs, check.attributes, {1});
      // Reached only when nothing was thrown. It records the failure and the loop goes on, so one
      // run reports all rows that wrongly load.
      ADD_FAILURE() << "loaded";
    } catch (const NSError& error) {
      EXPECT_EQ(error.code(), mlerror::invalidModel);
      const std::string text = error.what();
      // The header names the first output only, even for an lstm with three, as in "op #0 (lstm ->
      // out0): ".
      EXPECT_NE(text.find("op #0 (" + check.kind + " -> out0): "), std::string::npos) << text;
      // Searched for separately from the header, because the fragment may sit further along in the
      // message.
      EXPECT_NE(text.find(check.expected), std::string::npos) << text;
    }
  }
}

TEST_F(OpCheckTest, PositionsOutsideTheirAxisFailThePrediction) {
  for (const auto& check : runChecks()) {
    SCOPED_TRACE(check.name);
    std::vector<Shape> shapes;
    std::map<std::string, std::shared_ptr<MLMultiArray>> features;
    // Shapes and values come from the same pairs and share the names that load gives the inputs,
    // so the features match what the model declares.
    for (std::size_t i = 0; i < check.inputs.size(); ++i) {
      shapes.push_back(check.inputs[i].first);
      features["in" + std::to_string(i)] = array(check.inputs[i].first, check.inputs[i].second);
    }
    // Kept outside the try block: a row that fails to load must break the test, not pass for a
    // failed prediction.
    auto model = load(check.kind, shapes, check.attributes, check.output);
    try {
      predict(*model, features, "out0");
      ADD_FAILURE() << "predicted";
    } catch (const NSError& error) {
      EXPECT_EQ(error.code(), mlerror::prediction);
      const std::string text = error.what();
      // Header and message are searched for as one string, so the op's text has to follow its
      // header directly.
      EXPECT_NE(text.find("prediction failed at op #0 (" + check.kind + " -> out0): " + check.expected), std::string::npos) << text;
    }
  }
}

TEST_F(OpCheckTest, SliceUpdateWritesAStateRowAtARuntimePosition) {
  // A cache of 3 rows; each step writes the input row at the given position.
  ModelWriter writer;
  // The state "cache" is read by the op under its own name, and "written" names the value that
  // replaces it after a step. The same value is also a model output, which lets the test see the
  // cache after each call.
  writer.input("row", f32, {1, 2})
      .input("position", f32, {1})
      .state("cache", f32, {3, 2}, "written")
      .op("slice_update", {"cache", "row", "position"}, {"written"}, {{"axis", 0}})
      .output("written", f32, {3, 2});
  auto model = writeAndLoad(writer, folder_.path(), "Cache");
  auto state = model->makeState();
  // Each call passes the same state object, so the expected values build on the earlier calls and
  // the order of the steps matters.
  auto step = [&](float position, std::vector<float> row) {
    MLDictionaryFeatureProvider input({{"row", array({1, 2}, std::move(row))}, {"position", array({1}, {position})}});
    return model->prediction(input, *state)->featureValue("written")->multiArrayValue()->floats();
  };
  // The state starts out as zeros. Position 1 with rows of 2 values fills flat slots 2 and 3.
  EXPECT_EQ(step(1, {1, 2}), (std::vector<float>{0, 0, 1, 2, 0, 0}));
  EXPECT_EQ(step(0, {3, 4}), (std::vector<float>{3, 4, 1, 2, 0, 0}));
  EXPECT_EQ(step(2, {5, 6}), (std::vector<float>{3, 4, 1, 2, 5, 6}));
  // A one-row update fits at positions 0 to 2, so 3 is the first position past the end.
  EXPECT_THROW(step(3, {7, 8}), NSError);
  // The failed step left the state as it was.
  std::vector<float> kept;
  // The values are copied out inside the callback, so the test keeps no reference to the state's
  // own array.
  state->withMultiArray("cache", [&](MLMultiArray& cache) { kept = cache.floats(); });
  EXPECT_EQ(kept, (std::vector<float>{3, 4, 1, 2, 5, 6}));
}

}  // namespace op_check_tests
