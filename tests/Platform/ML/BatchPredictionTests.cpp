// Batch prediction: one result per provider in the batch's order; the first failure names its
// index.
#include <gtest/gtest.h>

#include "Platform/ML/MLArrayBatchProvider.hpp"
#include "Platform/ML/NSError.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"

namespace batch_prediction_tests {

using namespace ml_test;
using platform::ml::MLArrayBatchProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLPredictionOptions;
using platform::ml::NSError;
namespace mlerror = platform::ml::mlerror;

namespace {

// Every test runs against the same small model, y = 3x over two floats, so an expected output can
// be read straight off its input.
class BatchPredictionTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the model is written and loaded again every time,
  // into a temporary folder that lives as long as the fixture.
  void SetUp() override {
    ModelWriter writer;
    writer.input("x", f32, {2}).constant("three", f32, {1}, {3}).op("mul", {"x", "three"}, {"y"}).output("y", f32, {2});
    model_ = writeAndLoad(writer, folder_.path(), "Triple");
  }

  // `values` must hold exactly two numbers to fill the [2] array; inputs of another shape are
  // built by hand in the tests.
  static std::shared_ptr<MLFeatureProvider> provider(std::vector<float> values) {
    return std::make_shared<MLDictionaryFeatureProvider>(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", array({2}, std::move(values))}});
  }

  // The error of a batch prediction, or "(no error)".
  std::pair<std::int64_t, std::string> failure(const MLArrayBatchProvider& batch, const MLPredictionOptions& options = {}) {
    // Only NSError is turned into a result. Another exception type escapes and fails the test, so
    // a wrong kind of error cannot pass for the expected one.
    try {
      model_->predictions(batch, options);
    } catch (const NSError& error) {
      return {error.code(), error.what()};
    }
    return {0, "(no error)"};
  }

  testing_support::TemporaryFolder folder_;
  std::shared_ptr<MLModel> model_;
};

}  // namespace

TEST_F(BatchPredictionTest, ResultsComeInTheBatchOrder) {
  const MLArrayBatchProvider batch({provider({1, 2}), provider({3, 4}), provider({-1, 0})});
  const auto results = model_->predictions(batch);
  ASSERT_EQ(results->count(), 3);
  // Each row is the provider's input times three, and the three rows differ, so a swapped or
  // repeated result shows.
  const std::vector<std::vector<float>> expected = {{3, 6}, {9, 12}, {-3, 0}};
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results->features(i)->featureValue("y")->multiArrayValue()->floats(), expected[static_cast<std::size_t>(i)]);
  }
  // An empty batch is valid: it gives an empty result and does not throw.
  EXPECT_EQ(model_->predictions(MLArrayBatchProvider({}))->count(), 0);
}

TEST_F(BatchPredictionTest, AFailureNamesItsIndex) {
  auto missing = std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, std::shared_ptr<MLMultiArray>>{});
  // The index in the message counts from 0: the bad provider is second of three, hence "1 of 3".
  // The good one after it does not hide the failure.
  const auto [code, text] = failure(MLArrayBatchProvider({provider({1, 2}), missing, provider({3, 4})}));
  EXPECT_EQ(code, mlerror::featureType);
  EXPECT_NE(text.find("batch prediction 1 of 3 failed: model input 'x' is missing"), std::string::npos) << text;

  // A null entry is reported under its index like any other failure, not dereferenced.
  const auto [nullCode, nullText] = failure(MLArrayBatchProvider({provider({1, 2}), nullptr}));
  EXPECT_NE(nullText.find("batch prediction 1 of 2 failed: no feature provider"), std::string::npos) << nullText;

  auto wrongShape = std::make_shared<MLDictionaryFeatureProvider>(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", array({3}, {1, 2, 3})}});
  // In a batch of one, the error still carries the batch prefix with index 0, and the code stays
  // that of the underlying shape error.
  const auto [shapeCode, shapeText] = failure(MLArrayBatchProvider({wrongShape}));
  EXPECT_EQ(shapeCode, mlerror::invalidShape);
  EXPECT_NE(shapeText.find("batch prediction 0 of 1 failed: model input 'x' has shape [3]"), std::string::npos) << shapeText;
}

TEST_F(BatchPredictionTest, OutputBackingsCannotServeABatch) {
  MLPredictionOptions options;
  // The backing has the right name, shape and type, so a single prediction could use it; the batch
  // is the only ground for refusal.
  options.outputBackings["y"] = MLMultiArray::make({2}, f32);
  const auto [code, text] = failure(MLArrayBatchProvider({provider({1, 2}), provider({3, 4})}), options);
  EXPECT_EQ(code, mlerror::featureType);
  EXPECT_NE(text.find("output backings cannot serve a batch prediction"), std::string::npos) << text;
}

TEST_F(BatchPredictionTest, ArrayBatchRefusesAnIndexOutsideIt) {
  const MLArrayBatchProvider batch({provider({1, 2})});
  EXPECT_EQ(batch.features(0), batch.array()[0]);
  // With one provider only index 0 is valid. 1 is the first index past the end, and -1 checks the
  // lower bound of the signed index.
  EXPECT_THROW(batch.features(1), NSError);
  EXPECT_THROW(batch.features(-1), NSError);
}

}  // namespace batch_prediction_tests
