/*
 * Turns a model described in memory into one that is loaded and run, so that op tests go through
 * the same files and loader as real use. A test fills a writer, passes it to writeAndLoad, builds
 * inputs with array, runs predict and compares with expectValues. The folder comes from the
 * caller.
 */
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ml_test {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::ModelWriter;
using platform::ml::Shape;

constexpr auto f32 = MLMultiArrayDataType::float32;

// Writes `writer`'s model as a compiled folder and loads it.
inline std::shared_ptr<MLModel> writeAndLoad(const ModelWriter& writer, const std::filesystem::path& folder,
                                             const std::string& name = "Model",
                                             const platform::ml::MLModelConfiguration& configuration = {}) {
  return MLModel::load(writer.writeCompiled(folder, name), configuration);
}

inline std::shared_ptr<MLMultiArray> array(Shape shape, std::vector<float> values) {
  return MLMultiArray::fromFloats(std::move(shape), values);
}

// Runs a stateless prediction with float32 inputs and returns the named output array.
inline std::shared_ptr<MLMultiArray> predict(const MLModel& model,
                                             const std::map<std::string, std::shared_ptr<MLMultiArray>>& inputs,
                                             const std::string& output) {
  auto result = model.prediction(MLDictionaryFeatureProvider(inputs));
  // The lookup gives an optional, so a misspelt output name ends in a readable exception instead
  // of a read through an empty value.
  auto feature = result->featureValue(output);
  if (!feature) throw std::runtime_error("no output " + output);
  return feature->multiArrayValue();
}

// Values compare within `tolerance` relative to their size (absolute below 1); infinities
// must match exactly.
inline void expectValues(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance = 1e-5f) {
  // The loop below indexes both vectors, so unequal sizes must stop here. The assertion returns
  // from this helper only, and the calling test carries on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // Infinities need their own branch because the difference of two equal ones is NaN, which no
    // tolerance accepts.
    if (std::isinf(expected[i])) {
      EXPECT_EQ(actual[i], expected[i]) << "at " << i;
    } else {
      // With the default tolerance, an expected 100 allows an error of 0.001 and an expected 0.25
      // allows 0.00001. A tolerance of 0 demands exact equality.
      EXPECT_NEAR(actual[i], expected[i], tolerance * std::max(1.0f, std::fabs(expected[i]))) << "at " << i;
    }
  }
}

}  // namespace ml_test
