/*
 * Pins the exact text that describeFloat and describeFixed give for ordinary, very large, very
 * small and non-finite numbers.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Tessaro/Shared/NumberFormatting.hpp"

namespace number_formatting_tests {

using tessaro::describeFixed;
using tessaro::describeFloat;

// Whole numbers keep a ".0". The pairs 16777215 and 16777216, and 0.0001 and 1e-05, mark where
// plain notation gives way to an exponent.
TEST(NumberFormattingTest, FloatsPrintTheirShortestRoundTripText) {
  const float infinity = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {4.0f, "4.0"},         {3.9f, "3.9"},      {0.35f, "0.35"},        {2.5f, "2.5"},
      {-0.5f, "-0.5"},       {0.0f, "0.0"},      {0.1f, "0.1"},          {16777215.0f, "16777215.0"},
      {16777216.0f, "1.6777216e+07"},            {1e-5f, "1e-05"},       {0.0001f, "0.0001"},
      {infinity, "inf"},     {-infinity, "-inf"}, {std::numeric_limits<float>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeFloat(c.value), c.text) << c.text;
}

TEST(NumberFormattingTest, FixedDecimalsRoundAsPrintfDoes) {
  EXPECT_EQ(describeFixed(2.0, 2), "2.00");
  EXPECT_EQ(describeFixed(0.24, 1), "0.2");
  EXPECT_EQ(describeFixed(12.345f, 1), "12.3");
  // 1e300 has 301 digits before the point; with the point and one decimal that makes 303
  // characters, so no fixed small buffer will do.
  EXPECT_EQ(describeFixed(1e300, 1).size(), 303u);
  EXPECT_EQ(describeFixed(std::numeric_limits<double>::infinity(), 1), "inf");
}

}  // namespace number_formatting_tests
