/*
 * Exercises loading, compiling and predicting through the public model calls, on small models that
 * each test writes into its own temporary folder. A test describes a graph with ModelWriter, loads
 * it, feeds named arrays and compares the outputs with values worked out by hand. Predictions
 * share one loaded model, while memory between calls lives in a separate state object that the
 * caller makes from that model and passes in each time. Refused calls are held to throwing
 * NSError, and some tests also check that caller memory or the destination folder is left
 * unchanged.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "Platform/ML/NSError.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"

namespace ml_model_tests {

using namespace ml_test;
using platform::ml::DimensionRange;
using platform::ml::MLMultiArrayShapeConstraint;
using platform::ml::MLPredictionOptions;
using platform::ml::NSError;
namespace fs = std::filesystem;

namespace {

class MLModelTest : public ::testing::Test {
 protected:
  testing_support::TemporaryFolder folder_;
};

// y = 2 relu(x): the smallest model with a constant, for alias, stride and thread tests.
ModelWriter doubledRelu(Shape shape) {
  // The constant has shape [1] and is broadcast, so the same graph serves every `shape`. Negative
  // inputs give 0 and the rest are doubled, which makes each expected output easy to derive.
  ModelWriter writer;
  writer.input("x", f32, shape)
      .constant("two", f32, {1}, {2})
      .op("relu", {"x"}, {"r"})
      .op("mul", {"r", "two"}, {"y"})
      .output("y", f32, shape);
  return writer;
}

}  // namespace

TEST_F(MLModelTest, DescriptionListsNamesTypesShapesAndFlexibleDimensions) {
  ModelWriter writer;
  writer.input("audio", f32, {1, 160}, {{1, 1}, {16, 480}})
      .input("length", MLMultiArrayDataType::int32, {1})
      .op("reduce_sum", {"audio"}, {"energy"}, {{"axes", {1}}})
      .op("mul", {"energy", "length"}, {"score"})
      .output("score", MLMultiArrayDataType::float16, {1})
      .metadata("author", "tests");
  auto model = writeAndLoad(writer, folder_.path(), "Described");
  const auto& description = model->modelDescription();
  // A fatal check, so that the `at` lookups below do not run on a description of the wrong size.
  ASSERT_EQ(description.inputDescriptionsByName.size(), 2u);
  const auto& audio = *description.inputDescriptionsByName.at("audio").multiArrayConstraint;
  EXPECT_EQ(audio.shape, (Shape{1, 160}));
  EXPECT_EQ(audio.dataType, MLMultiArrayDataType::float32);
  EXPECT_EQ(audio.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::range);
  EXPECT_EQ(audio.shapeConstraint.sizeRangeForDimension[1], (DimensionRange{16, 480}));
  EXPECT_EQ(description.inputDescriptionsByName.at("length").multiArrayConstraint->dataType, MLMultiArrayDataType::int32);
  EXPECT_EQ(description.outputDescriptionsByName.at("score").multiArrayConstraint->dataType, MLMultiArrayDataType::float16);
  EXPECT_EQ(description.metadata.at("author"), "tests");
  EXPECT_EQ(model->url().filename(), "Described.mlmodelc");

  // A flexible dimension accepts any size in its range and nothing outside it.
  auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  length->setValue(0, 3);
  // With every sample 1 and length 3 the score is 3 x samples: 16 gives 48 and 480 gives 1440.
  // Both are whole numbers that the float16 output holds exactly, so plain equality is enough.
  auto run = [&](std::int64_t samples) {
    auto audioArray = MLMultiArray::make({1, samples}, f32);
    for (std::int64_t i = 0; i < samples; ++i) audioArray->setValue(i, 1.0);
    return predict(*model, {{"audio", audioArray}, {"length", length}}, "score")->value(0);
  };
  EXPECT_EQ(run(16), 48.0);
  EXPECT_EQ(run(480), 1440.0);
  // 481 and 15 are the nearest sizes outside the range 16 to 480, so an off-by-one at either end
  // shows.
  EXPECT_THROW(run(481), NSError);
  EXPECT_THROW(run(15), NSError);
}

TEST_F(MLModelTest, ConfigurationIsRecordedAsGiven) {
  const auto folder = doubledRelu({2}).writeCompiled(folder_.path(), "Units");
  for (auto units : {platform::ml::MLComputeUnits::cpuOnly, platform::ml::MLComputeUnits::cpuAndGPU,
                     platform::ml::MLComputeUnits::all, platform::ml::MLComputeUnits::cpuAndNeuralEngine}) {
    // The folder is compiled once and loaded anew for each setting; the test asks only that the
    // configuration is reported back, not where the model runs.
    auto model = MLModel::load(folder, {units, true});
    EXPECT_EQ(model->configuration().computeUnits, units);
    EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
  }
}

TEST_F(MLModelTest, PaddedInputsAreReadThroughTheirStridesAndOutputsAreDense) {
  auto model = writeAndLoad(doubledRelu({2, 3}), folder_.path());
  std::vector<float> memory = {1, -2, 3, 1e9f, 4, 5, -6, 1e9f};  // the 1e9 are padding
  // Strides {4, 1} put element (row, column) at row x 4 + column, so the second row starts at
  // index 4 and indexes 3 and 7 are never part of the array. Reading the memory as dense would
  // bring a 1e9 into the result.
  auto x = std::make_shared<MLMultiArray>(memory.data(), Shape{2, 3}, f32, Shape{4, 1});
  auto y = predict(*model, {{"x", x}}, "y");
  EXPECT_TRUE(y->isContiguous());
  EXPECT_EQ(y->floats(), (std::vector<float>{2, 0, 6, 8, 10, 0}));
}

TEST_F(MLModelTest, OutputBackingThatAliasesTheInputIsWrittenInPlace) {
  auto model = writeAndLoad(doubledRelu({2, 3}), folder_.path());
  std::vector<float> memory = {1, -2, 3, 77, 4, 5, -6, 77};
  auto x = std::make_shared<MLMultiArray>(memory.data(), Shape{2, 3}, f32, Shape{4, 1});
  MLPredictionOptions options;
  // Input and output are now the same strided memory, so the runtime must write y without spoiling
  // x values it has yet to read.
  options.outputBackings["y"] = x;
  auto result = model->prediction(MLDictionaryFeatureProvider({{"x", x}}), options);
  // The result must hand back the caller's own array, not a copy with equal values.
  EXPECT_EQ(result->featureValue("y")->multiArrayValue(), x);
  EXPECT_EQ(memory, (std::vector<float>{2, 0, 6, 77, 8, 10, 0, 77}));  // padding untouched

  // A float16 backing receives the converted values.
  auto half = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float16);
  // Replaces the backing under the same name; the model computes in float32, and 0.5 x 2 = 1 must
  // arrive as float16.
  options.outputBackings["y"] = half;
  model->prediction(MLDictionaryFeatureProvider({{"x", array({2, 3}, {0.5f, 1, 1, 1, 1, 1})}}), options);
  EXPECT_EQ(half->value(0), 1.0);
}

TEST_F(MLModelTest, BadBackingsAndInputsFailWithoutTouchingTheBackings) {
  auto model = writeAndLoad(doubledRelu({2}), folder_.path());
  auto x = array({2}, {1, 2});
  MLPredictionOptions wrongShape;
  wrongShape.outputBackings["y"] = array({3}, {9, 9, 9});
  EXPECT_THROW(model->prediction(MLDictionaryFeatureProvider({{"x", x}}), wrongShape), NSError);
  // The nines must survive: a backing of the wrong shape has to be refused before anything is
  // written into it.
  EXPECT_EQ(wrongShape.outputBackings["y"]->floats(), (std::vector<float>{9, 9, 9}));
  MLPredictionOptions unknown;
  unknown.outputBackings["z"] = array({2}, {0, 0});
  EXPECT_THROW(model->prediction(MLDictionaryFeatureProvider({{"x", x}}), unknown), NSError);
  EXPECT_THROW(predict(*model, {{"other", x}}, "y"), NSError);
  // [1, 2] holds as many elements as the declared [2], yet the rank differs, so a match by element
  // count is not enough.
  EXPECT_THROW(predict(*model, {{"x", array({1, 2}, {1, 2})}}, "y"), NSError);
  try {
    // The map type is spelled out so that the provider takes feature values rather than arrays,
    // which is the way to pass a plain number as x.
    model->prediction(MLDictionaryFeatureProvider(std::map<std::string, platform::ml::MLFeatureValue>{
        {"x", platform::ml::MLFeatureValue::fromDouble(1)}}));
    FAIL() << "a non-array input was accepted";
  } catch (const NSError& error) {
    EXPECT_EQ(error.domain(), platform::ml::mlerror::domain);
    EXPECT_NE(std::string(error.what()).find("'x'"), std::string::npos);
  }
}

TEST_F(MLModelTest, StatefulModelCarriesItsStateAcrossPredictions) {
  // acc' = acc + x; y = acc' x 10
  ModelWriter writer;
  writer.input("x", f32, {1, 2})
      .state("acc", f32, {1, 2}, "next")
      .constant("ten", f32, {1}, {10})
      .op("add", {"acc", "x"}, {"next"})
      .op("mul", {"next", "ten"}, {"y"})
      .output("y", f32, {1, 2});
  auto model = writeAndLoad(writer, folder_.path());
  EXPECT_EQ(model->modelDescription().stateDescriptionsByName.count("acc"), 1u);
  auto state = model->makeState();
  const auto x = std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", array({1, 2}, {1, 2})}};
  for (int call = 1; call <= 3; ++call) {
    auto y = model->prediction(MLDictionaryFeatureProvider(x), *state)->featureValue("y")->multiArrayValue();
    // acc grows by {1, 2} per call, so y is {10, 20}, then {20, 40}, then {30, 60}. A state that
    // was not written back would repeat the first result.
    EXPECT_EQ(y->floats(), (std::vector<float>{10.0f * call, 20.0f * call})) << "call " << call;
  }
  // The state holds the sum before the scaling by ten: three calls of {1, 2} leave {3, 6}.
  state->withMultiArray("acc", [](MLMultiArray& acc) { EXPECT_EQ(acc.floats(), (std::vector<float>{3, 6})); });

  // A second state starts from zero, unaffected by the three calls made with the first.
  auto fresh = model->makeState();
  auto y = model->prediction(MLDictionaryFeatureProvider(x), *fresh)->featureValue("y")->multiArrayValue();
  EXPECT_EQ(y->floats(), (std::vector<float>{10, 20}));
  // A model with states cannot be run without one; it must throw rather than start silently from
  // zeros.
  EXPECT_THROW(model->prediction(MLDictionaryFeatureProvider(x)), NSError);
  EXPECT_THROW(fresh->withMultiArray("nothing", [](MLMultiArray&) {}), NSError);

  auto other = writeAndLoad(writer, folder_.path(), "Other");
  // Both models come from the same writer and have identical states, yet a state belongs to the
  // model that made it and another must refuse it.
  EXPECT_THROW(other->prediction(MLDictionaryFeatureProvider(x), *state), NSError);
}

TEST_F(MLModelTest, RecurrentStateUpdatedByAnLstmCellMatchesStepByStepResults) {
  // One LSTM step per prediction with h and c kept as state. Zero weights make the input,
  // forget and output gates 1/2, and a cell-gate bias of atanh(1/2) makes its value 1/2, so
  // c' = c / 2 + 1/4 (0.25, 0.375, 0.4375 from c = 0) and h' = tanh(c') / 2.
  const float cellBias = std::atanh(0.5f);
  ModelWriter writer;
  writer.input("x", f32, {1, 1})
      .state("h", f32, {1, 1}, "h_next")
      .state("c", f32, {1, 1}, "c_next")
      .constant("W", f32, {4, 1}, {0, 0, 0, 0})
      .constant("R", f32, {4, 1}, {0, 0, 0, 0})
      .constant("bias", f32, {4}, {0, 0, cellBias, 0})
      .op("lstm_cell", {"x", "h", "c", "W", "R", "bias"}, {"h_next", "c_next"})
      .output("h_next", f32, {1, 1});
  auto model = writeAndLoad(writer, folder_.path());
  auto state = model->makeState();
  const auto x = std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", array({1, 1}, {1})}};
  const float expectedCell[] = {0.25f, 0.375f, 0.4375f};
  // c is not an output, so it is checked through h = tanh(c) / 2. h_next serves both as the output
  // and as the next value of state h.
  for (float cell : expectedCell) {
    auto h = model->prediction(MLDictionaryFeatureProvider(x), *state)->featureValue("h_next")->multiArrayValue();
    EXPECT_NEAR(h->value(0), 0.5 * std::tanh(cell), 1e-6);
  }
}

TEST_F(MLModelTest, ConcurrentPredictionsFromSeveralThreadsOnOneModelAgree) {
  auto model = writeAndLoad(doubledRelu({64}), folder_.path());
  std::vector<std::thread> threads;
  // One counter per thread. Separate ints in a vector can be written at the same time without a
  // lock, which would not hold for a packed vector<bool>.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Each thread feeds its own values, so buffers shared between predictions would show as
        // another thread's number. The sums reach at most 3 + 49 = 52, so the doubled value is
        // exact.
        std::vector<float> values(64, static_cast<float>(t + round));
        auto y = predict(*model, {{"x", array({64}, values)}}, "y");
        if (y->value(63) != 2.0 * (t + round)) ++failures[t];
      }
    });
  }
  // All threads must be joined before the counters are read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(MLModelTest, FailingOpNamesItselfInThePredictionError) {
  ModelWriter writer;
  writer.input("table", f32, {3}).input("index", f32, {1}).op("gather", {"table", "index"}, {"picked"}).output("picked", f32, {1});
  auto model = writeAndLoad(writer, folder_.path());
  try {
    // The table has three entries, so 3 is the first index past its end. The shapes are all valid;
    // only the value is wrong, so the fault cannot show before the op runs.
    predict(*model, {{"table", array({3}, {1, 2, 3})}, {"index", array({1}, {3})}}, "picked");
    FAIL() << "an index outside the table was accepted";
  } catch (const NSError& error) {
    EXPECT_EQ(error.code(), platform::ml::mlerror::prediction);
    EXPECT_NE(std::string(error.what()).find("gather"), std::string::npos) << error.what();
  }
  // A negative index counts from the end, so -1 picks the last entry, 3. It also shows that the
  // model still works after a failed prediction.
  EXPECT_EQ(predict(*model, {{"table", array({3}, {1, 2, 3})}, {"index", array({1}, {-1})}}, "picked")->value(0), 3.0);
}

TEST_F(MLModelTest, CompilingAPackageWritesALoadableCompiledFolder) {
  const auto package = doubledRelu({3}).writePackage(folder_.path(), "Tiny");
  const auto destination = folder_.path() / "compiled";
  fs::create_directories(destination);
  const auto compiled = MLModel::compileModel(package, destination);
  // The compiled folder takes the package's name with the extension replaced.
  EXPECT_EQ(compiled, destination / "Tiny.mlmodelc");
  EXPECT_TRUE(fs::is_regular_file(compiled / "coremldata.bin"));
  EXPECT_TRUE(fs::is_regular_file(compiled / "weights" / "weight.bin"));
  auto model = MLModel::load(compiled);
  EXPECT_EQ(predict(*model, {{"x", array({3}, {-1, 1, 2})}}, "y")->floats(), (std::vector<float>{0, 2, 4}));

  // Recompiling replaces the folder; only the compiled folder remains (no staging leftovers).
  MLModel::compileModel(package, destination);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(destination)) entries.push_back(entry.path().filename().string());
  // Comparing the whole listing catches both a second copy and a temporary folder left beside the
  // result.
  EXPECT_EQ(entries, (std::vector<std::string>{"Tiny.mlmodelc"}));

  const auto temporary = MLModel::compileModel(package);
  EXPECT_EQ(temporary.filename(), "Tiny.mlmodelc");
  EXPECT_NO_THROW(MLModel::load(temporary));
  // Without a destination the result sits in a scratch folder of its own, which is left to the
  // caller; removing the parent takes both away.
  fs::remove_all(temporary.parent_path());

  // A package is known by its description file, not its folder's extension.
  fs::create_directories(folder_.path() / "shipped");
  // The package now has a compiled folder's name but still a package's contents. After the move
  // `package` no longer points at anything, so the new path is used from here on.
  fs::rename(package, folder_.path() / "shipped" / "Tiny.mlmodelc");
  EXPECT_THROW(MLModel::load(folder_.path() / "shipped" / "Tiny.mlmodelc"), NSError);  // not compiled
  // Emptied first, so that the folder loaded below can only come from this compilation and not
  // from an earlier one.
  fs::remove_all(destination);
  fs::create_directories(destination);
  EXPECT_EQ(MLModel::compileModel(folder_.path() / "shipped" / "Tiny.mlmodelc", destination), destination / "Tiny.mlmodelc");
  EXPECT_NO_THROW(MLModel::load(destination / "Tiny.mlmodelc"));
}

TEST_F(MLModelTest, CompilingABrokenPackageFailsAndWritesNothing) {
  ModelWriter writer = doubledRelu({3});
  // The earlier ops are sound and still produce y; the unknown op alone must make the compilation
  // fail.
  writer.op("frobnicate", {"y"}, {"z"});
  const auto package = writer.writePackage(folder_.path(), "Broken");
  const auto destination = folder_.path() / "compiled";
  fs::create_directories(destination);
  EXPECT_THROW(MLModel::compileModel(package, destination), NSError);
  EXPECT_TRUE(fs::is_empty(destination));
  EXPECT_THROW(MLModel::compileModel(folder_.path() / "Missing.mlpackage", destination), NSError);
  // This folder exists but is empty, so it is refused for lacking a package description rather
  // than for being absent.
  EXPECT_THROW(MLModel::compileModel(folder_.path() / "compiled", destination), NSError);

  // Compiled into a scratch folder of its own, a failure leaves no scratch folder behind.
  testing_support::ScopedEnvironment environment;
  // TMPDIR sets where the system's temporary folder is. Pointing it at the empty destination makes
  // a leftover scratch folder visible to the check below.
  environment.set("TMPDIR", destination.string());
  EXPECT_THROW(MLModel::compileModel(package), NSError);
  EXPECT_THROW(MLModel::compileModel(folder_.path() / "Missing.mlpackage"), NSError);
  EXPECT_TRUE(fs::is_empty(destination));
}

}  // namespace ml_model_tests
