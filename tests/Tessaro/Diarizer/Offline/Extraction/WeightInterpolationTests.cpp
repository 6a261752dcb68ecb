/*
 * Pins down how a float sequence is resampled to another length by linear interpolation, along
 * with the index and weight tables behind it and the empty results for empty input or a length of
 * zero or less.
 */
#include <gtest/gtest.h>

#include "Tessaro/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

namespace weight_interpolation_tests {

namespace wi = tessaro::WeightInterpolation;

TEST(WeightInterpolationTest, ResamplesWithHalfPixelCentres) {
  // Output i reads input position (i + 0.5) * in / out - 0.5, clamped to the ends: here i = 1
  // gives 1.5 * 0.5 - 0.5 = 0.25, while i = 0 gives -0.25 and becomes 0.
  EXPECT_EQ(wi::resample({0, 1}, 4), (std::vector<float>{0, 0.25f, 0.75f, 1}));
  EXPECT_EQ(wi::resample({1, 3, 5, 9}, 2), (std::vector<float>{2, 7}));
  EXPECT_EQ(wi::resample({0.5f}, 3), (std::vector<float>{0.5f, 0.5f, 0.5f}));
  const std::vector<float> same = {0.1f, 0.2f, 0.3f};
  EXPECT_EQ(wi::resample(same, 3), same);
  EXPECT_TRUE(wi::resample({}, 4).empty());
  EXPECT_TRUE(wi::resample({1, 2}, 0).empty());
  EXPECT_TRUE(wi::resample({1, 2}, -3).empty());
}

TEST(WeightInterpolationTest, CoefficientsAndShortInputs) {
  const wi::InterpolationCoefficients coefficients(4, 2);
  EXPECT_EQ(coefficients.lowerIndices, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(coefficients.upperIndices, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(coefficients.lowerWeights, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(coefficients.upperWeights, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(coefficients.maxIndex, 3);
  EXPECT_EQ(coefficients.outputLength, 2);
  // An input too short for the coefficients gives nothing instead of a read past its end.
  EXPECT_TRUE(coefficients.interpolate({1, 2, 3}).empty());
  EXPECT_TRUE(coefficients.interpolate({}).empty());
}

}  // namespace weight_interpolation_tests
