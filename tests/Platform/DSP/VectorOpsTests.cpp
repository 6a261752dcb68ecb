#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Platform/DSP/VectorOps.hpp"
#include "Platform/DSP/VectorOpsWidth.hpp"
#include "tests/support/RandomValues.hpp"

namespace vector_ops_tests {

using platform::dsp::detail::VectorOpsWidth;

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// Around every vector width's whole vectors and the four-vector steps of the reductions, with
// tails of every kind; the inputs are exact-size heap arrays, so that under AddressSanitizer a
// read or write past the end fails the test.
const std::size_t lengths[] = {0, 1, 3, 15, 16, 17, 33, 64, 1000, 4103};

// Every width this processor runs, narrowest first.
std::vector<VectorOpsWidth> runnableWidths() {
  std::vector<VectorOpsWidth> widths;
  for (const int lanes : {4, 8, 16}) {
    if (const auto width = VectorOpsWidth::withLanes(lanes)) widths.push_back(*width);
  }
  return widths;
}

// The spacing of floats at `value`: one unit in the last place.
double unitInTheLastPlace(double value) {
  const auto single = static_cast<float>(std::fabs(value));
  return static_cast<double>(std::nextafter(single, infinity)) - single;
}

// A sum of `terms` floats taken in any order is off by at most (terms - 1) roundings of the
// partial sums, each at most a float epsilon of the sum of the magnitudes.
double summationBound(std::size_t terms, double magnitudes) {
  return (static_cast<double>(terms) + 1.0) * FLT_EPSILON * magnitudes;
}

std::vector<float> shifted(std::vector<float> values, float by) {
  for (float& value : values) value += by;
  return values;
}

}  // namespace

TEST(VectorOpsTest, EveryWidthUpToTheWidestRuns) {
  const auto widths = runnableWidths();
  ASSERT_FALSE(widths.empty());
  EXPECT_EQ(widths.front().lanes(), 4);  // the portable width runs everywhere
  EXPECT_EQ(VectorOpsWidth::widest().lanes(), widths.back().lanes());
  EXPECT_FALSE(VectorOpsWidth::withLanes(32).has_value());
}

TEST(VectorOpsTest, SumAndMaximumMatchADoublePrecisionReference) {
  for (const auto& width : runnableWidths()) {
    for (const std::size_t count : lengths) {
      SCOPED_TRACE(testing::Message() << width.lanes() << " lanes, " << count << " values");
      const auto values = shifted(testing_support::uniformRandomValues(count, 1.0f, 3), 0.25f);
      double total = 0.0, magnitudes = 0.0;
      for (const float value : values) total += value, magnitudes += std::fabs(value);
      EXPECT_NEAR(width.sum(values.data(), count), total, summationBound(count, magnitudes));
      const float largest = count == 0 ? -infinity : *std::max_element(values.begin(), values.end());
      EXPECT_EQ(width.maximum(values.data(), count), largest);
    }
  }
}

// Each exponential within 2 units in the last place of the exact one of the float difference
// (the subtraction rounds first), and the returned total within the rounding of a sum of the
// results.
TEST(VectorOpsTest, ShiftedExponentialsMatchADoublePrecisionReference) {
  for (const auto& width : runnableWidths()) {
    for (const std::size_t count : lengths) {
      SCOPED_TRACE(testing::Message() << width.lanes() << " lanes, " << count << " values");
      const auto source = testing_support::uniformRandomValues(count, 30.0f, 4);
      std::vector<float> destination(count);
      const float shift = 2.5f;
      const float total = width.shiftedExponentials(source.data(), shift, destination.data(), count);
      double expectedTotal = 0.0;
      for (std::size_t i = 0; i < count; ++i) {
        const double expected = std::exp(static_cast<double>(source[i] - shift));
        ASSERT_NEAR(destination[i], expected, 2.0 * unitInTheLastPlace(expected)) << "e^(" << source[i] << " - " << shift << ")";
        expectedTotal += destination[i];
      }
      EXPECT_NEAR(total, expectedTotal, summationBound(count, expectedTotal));
      // Values equal to the shift give ones, whose total is exact: nothing but them is counted.
      const std::vector<float> level(count, shift);
      EXPECT_EQ(width.shiftedExponentials(level.data(), shift, destination.data(), count), static_cast<float>(count));
    }
  }
}

// x / (1 + e^-x): the exponential's 2 units, the addition's and the division's roundings; where
// e^-x clamps (x below -87.3) the result is tiny rather than exact, which the absolute part of
// the bound allows.
TEST(VectorOpsTest, SiluMatchesADoublePrecisionReference) {
  for (const auto& width : runnableWidths()) {
    for (const std::size_t count : lengths) {
      SCOPED_TRACE(testing::Message() << width.lanes() << " lanes, " << count << " values");
      auto source = testing_support::uniformRandomValues(count, 20.0f, 5);
      if (count >= 3) source[0] = -100.0f, source[1] = 100.0f, source[2] = 0.0f;
      std::vector<float> destination(count);
      width.silu(source.data(), destination.data(), count);
      for (std::size_t i = 0; i < count; ++i) {
        const double x = source[i];
        const double expected = x / (1.0 + std::exp(-x));
        ASSERT_NEAR(destination[i], expected, 4.0 * unitInTheLastPlace(expected) + 1e-30) << "silu(" << x << ")";
      }
    }
  }
}

// The mean's and the variance's sums are off by their rounding, which moves each result by that
// much over the standard deviation; the final multiply and add round once each. Values centred
// away from zero, so that subtracting the mean matters.
TEST(VectorOpsTest, NormalizeMatchesADoublePrecisionReferenceWithAndWithoutScaleAndOffset) {
  for (const auto& width : runnableWidths()) {
    for (const std::size_t count : lengths) {
      const auto source = shifted(testing_support::uniformRandomValues(count, 1.0f, 6), 3.0f);
      const auto scaleValues = testing_support::uniformRandomValues(count, 2.0f, 7);
      const auto offsetValues = testing_support::uniformRandomValues(count, 2.0f, 8);
      for (const bool scaled : {false, true}) {
        for (const bool offset : {false, true}) {
          SCOPED_TRACE(testing::Message() << width.lanes() << " lanes, " << count << " values" << (scaled ? ", scaled" : "")
                                          << (offset ? ", offset" : ""));
          const float epsilon = 1e-5f;
          const float* scale = scaled ? scaleValues.data() : nullptr;
          const float* shift = offset ? offsetValues.data() : nullptr;
          std::vector<float> destination(count, notANumber);
          width.normalize(source.data(), epsilon, scale, shift, destination.data(), count);
          double mean = 0.0, squares = 0.0, magnitudes = 0.0;
          for (const float value : source) mean += value, magnitudes += std::fabs(value);
          mean /= static_cast<double>(count);
          for (const float value : source) squares += (value - mean) * (value - mean);
          const double deviation = std::sqrt(squares / static_cast<double>(count) + epsilon);
          const double meanError = summationBound(count, magnitudes) / static_cast<double>(count);
          for (std::size_t i = 0; i < count; ++i) {
            const double standardized = (source[i] - mean) / deviation;
            const double factor = scaled ? std::fabs(scaleValues[i]) : 1.0;
            const double expected = standardized * (scaled ? scaleValues[i] : 1.0) + (offset ? offsetValues[i] : 0.0);
            const double bound = factor * (std::fabs(standardized) * summationBound(count, 1.0) + 2.0 * meanError / deviation) +
                                 4.0 * unitInTheLastPlace(std::fabs(expected) + factor * std::fabs(standardized));
            ASSERT_NEAR(destination[i], expected, bound) << "at " << i;
          }
        }
      }
    }
  }
}

// Writing over the source gives the same results as writing elsewhere.
TEST(VectorOpsTest, DestinationMayBeTheSource) {
  for (const auto& width : runnableWidths()) {
    SCOPED_TRACE(testing::Message() << width.lanes() << " lanes");
    const std::size_t count = 1037;
    const auto source = testing_support::uniformRandomValues(count, 8.0f, 9);
    const auto scale = testing_support::uniformRandomValues(count, 1.0f, 10);
    std::vector<float> apart(count), inPlace = source;
    const float total = width.shiftedExponentials(source.data(), 1.0f, apart.data(), count);
    EXPECT_EQ(width.shiftedExponentials(inPlace.data(), 1.0f, inPlace.data(), count), total);
    EXPECT_EQ(inPlace, apart);
    inPlace = source;
    width.silu(source.data(), apart.data(), count);
    width.silu(inPlace.data(), inPlace.data(), count);
    EXPECT_EQ(inPlace, apart);
    inPlace = source;
    width.normalize(source.data(), 1e-5f, scale.data(), scale.data(), apart.data(), count);
    width.normalize(inPlace.data(), 1e-5f, scale.data(), scale.data(), inPlace.data(), count);
    EXPECT_EQ(inPlace, apart);
  }
}

struct ExponentialEdge {
  float x;
  float lowest, highest;  // the bounds the result must lie in
};

// Beyond the clamps (where 2^n would leave the normal floats) results stay finite and
// non-negative: at most about 2^-126 below, the clamp's value (2^127.5) above. (A total of
// several of those overflows, as it would in any float sum.)
TEST(VectorOpsTest, ExponentialsAtTheClampsAndBeyond) {
  const float top = std::exp(88.3762626647949f);
  const ExponentialEdge edges[] = {
      {88.0f, std::exp(88.0f) * (1 - 3 * FLT_EPSILON), std::exp(88.0f) * (1 + 3 * FLT_EPSILON)},
      {88.3762626647949f, top * (1 - 3 * FLT_EPSILON), top * (1 + 3 * FLT_EPSILON)},
      {89.0f, top * (1 - 3 * FLT_EPSILON), top * (1 + 3 * FLT_EPSILON)},
      {1000.0f, top * (1 - 3 * FLT_EPSILON), top * (1 + 3 * FLT_EPSILON)},
      {infinity, top * (1 - 3 * FLT_EPSILON), top * (1 + 3 * FLT_EPSILON)},
      {-87.0f, std::exp(-87.0f) * (1 - 3 * FLT_EPSILON), std::exp(-87.0f) * (1 + 3 * FLT_EPSILON)},
      {-87.3365447504019f, 0.0f, 2.0f * FLT_MIN},
      {-90.0f, 0.0f, 2.0f * FLT_MIN},
      {-1000.0f, 0.0f, 2.0f * FLT_MIN},
      {-infinity, 0.0f, 2.0f * FLT_MIN},
      {0.0f, 1.0f, 1.0f},
  };
  for (const auto& width : runnableWidths()) {
    for (const auto& edge : edges) {
      SCOPED_TRACE(testing::Message() << width.lanes() << " lanes, e^" << edge.x);
      // In a whole vector and in a tail alike.
      std::vector<float> source(width.lanes() + 1, edge.x), destination(source.size());
      width.shiftedExponentials(source.data(), 0.0f, destination.data(), source.size());
      for (const float result : destination) {
        EXPECT_GE(result, edge.lowest);
        EXPECT_LE(result, edge.highest);
      }
    }
  }
}

// NaN comes out of the exponentials and silu where it went in and makes the total NaN; in
// normalize it makes every result NaN.
TEST(VectorOpsTest, NotANumberPassesThrough) {
  for (const auto& width : runnableWidths()) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{18}}) {  // in a whole vector, in the tail
      SCOPED_TRACE(testing::Message() << width.lanes() << " lanes, NaN at " << at);
      auto source = testing_support::uniformRandomValues(19, 1.0f, 11);
      source[at] = notANumber;
      std::vector<float> destination(source.size());
      EXPECT_TRUE(std::isnan(width.shiftedExponentials(source.data(), 0.0f, destination.data(), source.size())));
      EXPECT_TRUE(std::isnan(destination[at]));
      EXPECT_FALSE(std::isnan(destination[at == 0 ? 1 : 0]));
      width.silu(source.data(), destination.data(), source.size());
      EXPECT_TRUE(std::isnan(destination[at]));
      EXPECT_FALSE(std::isnan(destination[at == 0 ? 1 : 0]));
      EXPECT_TRUE(std::isnan(width.sum(source.data(), source.size())));
      width.normalize(source.data(), 1e-5f, nullptr, nullptr, destination.data(), source.size());
      EXPECT_TRUE(std::all_of(destination.begin(), destination.end(), [](float value) { return std::isnan(value); }));
    }
  }
}

// Values after the end are NaN (or above every value, for maximum): any of them read would show
// in the results, any written over would change their bits.
TEST(VectorOpsTest, NothingPastTheEndIsReadOrWritten) {
  constexpr std::size_t guard = 16;
  for (const auto& width : runnableWidths()) {
    for (const std::size_t count : lengths) {
      SCOPED_TRACE(testing::Message() << width.lanes() << " lanes, " << count << " values");
      auto source = testing_support::uniformRandomValues(count, 1.0f, 12);
      source.resize(count + guard, notANumber);
      std::vector<float> destination(count + guard, notANumber);
      const std::vector<float> untouched = destination;
      EXPECT_FALSE(std::isnan(width.sum(source.data(), count)));
      EXPECT_FALSE(std::isnan(width.shiftedExponentials(source.data(), 0.0f, destination.data(), count)));
      width.silu(source.data(), destination.data() + guard / 2, count);  // also unaligned
      width.normalize(source.data(), 1e-5f, source.data(), source.data(), destination.data(), count);
      EXPECT_EQ(std::memcmp(destination.data() + count + guard / 2, untouched.data(), guard / 2 * sizeof(float)), 0);
      for (std::size_t i = 0; i < count; ++i) ASSERT_FALSE(std::isnan(destination[i])) << "at " << i;
      std::fill(source.begin() + static_cast<std::ptrdiff_t>(count), source.end(), infinity);
      EXPECT_NE(width.maximum(source.data(), count), infinity);
    }
  }
}

TEST(VectorOpsTest, EmptyInputs) {
  for (const auto& width : runnableWidths()) {
    SCOPED_TRACE(testing::Message() << width.lanes() << " lanes");
    float untouched = 7.0f;
    EXPECT_EQ(width.sum(nullptr, 0), 0.0f);
    EXPECT_EQ(width.maximum(nullptr, 0), -infinity);
    EXPECT_EQ(width.shiftedExponentials(nullptr, 1.0f, &untouched, 0), 0.0f);
    width.silu(nullptr, &untouched, 0);
    width.normalize(nullptr, 1e-5f, nullptr, nullptr, &untouched, 0);
    EXPECT_EQ(untouched, 7.0f);
  }
}

// The helpers everyone calls are the widest width's, result for result.
TEST(VectorOpsTest, PublicHelpersRunTheWidestWidth) {
  const auto& widest = VectorOpsWidth::widest();
  const std::size_t count = 1037;
  const auto source = testing_support::uniformRandomValues(count, 4.0f, 13);
  std::vector<float> expected(count), actual(count);
  EXPECT_EQ(platform::dsp::sum(source.data(), count), widest.sum(source.data(), count));
  EXPECT_EQ(platform::dsp::maximum(source.data(), count), widest.maximum(source.data(), count));
  EXPECT_EQ(platform::dsp::shiftedExponentials(source.data(), 1.0f, actual.data(), count),
            widest.shiftedExponentials(source.data(), 1.0f, expected.data(), count));
  EXPECT_EQ(actual, expected);
  platform::dsp::silu(source.data(), actual.data(), count);
  widest.silu(source.data(), expected.data(), count);
  EXPECT_EQ(actual, expected);
  platform::dsp::normalize(source.data(), 1e-5f, source.data(), nullptr, actual.data(), count);
  widest.normalize(source.data(), 1e-5f, source.data(), nullptr, expected.data(), count);
  EXPECT_EQ(actual, expected);
}

}  // namespace vector_ops_tests
