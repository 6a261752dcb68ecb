// Inputs and outputs that accept a listed set of shapes: described, checked at load and at
// every prediction, and kept by compilation.
#include <gtest/gtest.h>

#include "Platform/ML/NSError.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"

namespace enumerated_shape_tests {

using namespace ml_test;
using nlohmann::json;
using platform::ml::MLMultiArrayShapeConstraint;
using platform::ml::NSError;
namespace mlerror = platform::ml::mlerror;

namespace {

// y = relu(x) over x of [1, 4] or [1, 8]; y may be declared narrower to test output checks.
ModelWriter enumeratedRelu(std::vector<Shape> outputShapes = {{1, 4}, {1, 8}}) {
  // relu keeps its input's shape, so y comes out as [1, 4] or [1, 8] just as x went in. Passing
  // only {1, 4} for y leaves the [1, 8] case with no matching output. The default shape of both
  // stays [1, 4], which must be in each list.
  ModelWriter writer;
  writer.input("x", f32, {1, 4}).op("relu", {"x"}, {"y"}).output("y", f32, {1, 4});
  writer.enumeratedShapes("x", {{1, 4}, {1, 8}}).enumeratedShapes("y", std::move(outputShapes));
  return writer;
}

// Returns the message of an NSError, or "(no error)", which matches none of the expected texts, so
// a call that wrongly succeeds fails its test and prints that.
std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const NSError& error) {
    return error.what();
  }
  return "(no error)";
}

class EnumeratedShapeTest : public ::testing::Test {
 protected:
  testing_support::TemporaryFolder folder_;
};

}  // namespace

TEST_F(EnumeratedShapeTest, DescribedAndAcceptedOnlyAsListed) {
  auto model = writeAndLoad(enumeratedRelu(), folder_.path());
  const auto& constraint = *model->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint;
  EXPECT_EQ(constraint.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::enumerated);
  EXPECT_EQ(constraint.shapeConstraint.enumeratedShapes, (std::vector<Shape>{{1, 4}, {1, 8}}));
  // The constraint's own shape remains the default one; the list stands beside it and does not
  // replace it.
  EXPECT_EQ(constraint.shape, (Shape{1, 4}));

  auto wide = predict(*model, {{"x", array({1, 8}, {-1, 2, -3, 4, -5, 6, -7, 8})}}, "y");
  EXPECT_EQ(wide->floats(), (std::vector<float>{0, 2, 0, 4, 0, 6, 0, 8}));
  // [1, 6] lies between the two listed shapes, so it would pass if the list were treated as a
  // range from 4 to 8.
  const auto refused = errorOf([&] { predict(*model, {{"x", array({1, 6}, std::vector<float>(6, 1))}}, "y"); });
  EXPECT_NE(refused.find("model input 'x' has shape [1, 6]"), std::string::npos) << refused;
}

TEST_F(EnumeratedShapeTest, AnOutputOutsideItsListFailsAtLoadOrAtThePrediction) {
  // One listed input: its [1, 8] is planned at load and gives y [1, 8], which y does not list.
  const auto atLoad = errorOf([&] { writeAndLoad(enumeratedRelu({{1, 4}}), folder_.path(), "Narrow"); });
  // The message must name the listed input shape that led to the mismatch, since the default [1,
  // 4] alone would have loaded without error.
  EXPECT_NE(atLoad.find("output 'y' has shape [1, 8], declared [1, 4] (with input 'x' of its listed shape [1, 8])"), std::string::npos)
      << atLoad;

  // Two listed inputs are planned as they come, so the same mistake shows at that prediction.
  ModelWriter writer;
  // With two listed inputs the load must succeed even though y leaves out [1, 8]; the first
  // prediction uses the default shapes and shows that the model works.
  writer.input("x", f32, {1, 4}).input("b", f32, {1, 4}).op("add", {"x", "b"}, {"y"}).output("y", f32, {1, 4});
  writer.enumeratedShapes("x", {{1, 4}, {1, 8}}).enumeratedShapes("b", {{1, 4}, {1, 8}}).enumeratedShapes("y", {{1, 4}});
  auto model = writeAndLoad(writer, folder_.path(), "Pair");
  EXPECT_EQ(predict(*model, {{"x", array({1, 4}, {1, 2, 3, 4})}, {"b", array({1, 4}, {1, 1, 1, 1})}}, "y")->floats(),
            (std::vector<float>{2, 3, 4, 5}));
  const auto refused = errorOf([&] {
    predict(*model, {{"x", array({1, 8}, std::vector<float>(8, 1))}, {"b", array({1, 8}, std::vector<float>(8, 1))}}, "y");
  });
  // The wording differs from the load-time error above: here the check runs on the shape that this
  // prediction's inputs produce.
  EXPECT_NE(refused.find("model output 'y' has shape [1, 8], outside its declared [1, 4]"), std::string::npos) << refused;
}

TEST_F(EnumeratedShapeTest, CompilationKeepsTheList) {
  // The list goes from package to compiled folder to loaded description, and is read back from the
  // output's side.
  const auto compiled = MLModel::compileModel(enumeratedRelu().writePackage(folder_.path(), "Listed"), folder_.path());
  auto model = MLModel::load(compiled);
  EXPECT_EQ(model->modelDescription().outputDescriptionsByName.at("y").multiArrayConstraint->shapeConstraint.enumeratedShapes,
            (std::vector<Shape>{{1, 4}, {1, 8}}));
}

TEST_F(EnumeratedShapeTest, BadListsFailAtLoad) {
  // Each case edits a fresh enumeratedRelu description, whose default x is [1, 4]. The first list
  // leaves out that default, the second mixes ranks 2 and 1, and the fifth adds ranges beside the
  // list already there.
  const std::vector<std::pair<std::function<void(json&)>, std::string>> cases = {
      {[](json& d) { d["inputs"][0]["shapes"] = {{1, 8}}; }, "input 'x': default shape [1, 4] is not among its \"shapes\""},
      {[](json& d) { d["inputs"][0]["shapes"] = {{1, 4}, {4}}; }, "must have the default shape's rank"},
      {[](json& d) { d["inputs"][0]["shapes"] = {{1, 4}, {1, -2}}; }, "shape [1, -2] is negative or too large"},
      {[](json& d) { d["inputs"][0]["shapes"] = json::array({json::array({1, 4}), json::array({"1", 4})}); }, "must be an integer"},
      {[](json& d) { d["inputs"][0]["ranges"] = {{1, 1}, {1, 8}}; }, "\"ranges\" and \"shapes\" exclude each other"},
      {[](json& d) {
         // The JSON library turns a braced list of pairs that start with a string into an object,
         // so this is an array of one state. Its update y is [1, 4] and would not fit [2] either,
         // so the expected text also shows that the listed shapes are refused first.
         d["states"] = {{{"name", "s"}, {"dtype", "float32"}, {"shape", {2}}, {"shapes", {{2}, {3}}}, {"update", "y"}}};
       },
       "state 's' must have a fixed shape"},
  };
  int index = 0;
  for (const auto& [breakModel, expected] : cases) {
    SCOPED_TRACE(expected);
    json description = enumeratedRelu().description();
    breakModel(description);
    const auto folder = folder_.path() / ("Broken" + std::to_string(index++) + ".mlmodelc");
    // relu needs no constants, so the weights are empty and only the description can be at fault.
    ModelWriter::writeFolder(folder, "coremldata.bin", description.dump(), {});
    const auto error = errorOf([&] { MLModel::load(folder); });
    EXPECT_NE(error.find(expected), std::string::npos) << error;
  }
}

TEST_F(EnumeratedShapeTest, EveryListedShapeOfTheOneListedInputIsPlannedAtLoad) {
  // [1, 6] cannot be reshaped to [2, 2]: the model fails at load, not at the first such input.
  ModelWriter writer;
  // The default [1, 4] has four elements and fits [2, 2], so planning only the default would load
  // this model. The listed [1, 6] has six and cannot fit.
  writer.input("x", f32, {1, 4}).op("reshape", {"x"}, {"y"}, {{"shape", {2, 2}}}).output("y", f32, {2, 2});
  writer.enumeratedShapes("x", {{1, 4}, {1, 6}});
  const auto error = errorOf([&] { writeAndLoad(writer, folder_.path(), "Unfit"); });
  // The op's own message is kept whole, with its index and output in front and the listed shape
  // that triggered it behind.
  EXPECT_NE(error.find("op #0 (reshape -> y): reshape: [1, 6] does not fit [2, 2] (with input 'x' of its listed shape [1, 6])"),
            std::string::npos)
      << error;
}

}  // namespace enumerated_shape_tests
