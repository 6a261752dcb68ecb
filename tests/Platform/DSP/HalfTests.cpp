#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "Platform/DSP/Half.hpp"

namespace half_tests {

using platform::dsp::floatToHalf;
using platform::dsp::halfToFloat;

namespace {

struct HalfCase {
  float value;
  std::uint16_t bits;
};

// Bit patterns from the binary16 definition: exact values, the overflow and underflow edges
// and ties, which must round to the even neighbour.
const HalfCase narrowingTable[] = {
    {0.0f, 0x0000},
    {-0.0f, 0x8000},
    {1.0f, 0x3c00},
    {-2.0f, 0xc000},
    {0.5f, 0x3800},
    {0.1f, 0x2e66},
    {1.0f / 3.0f, 0x3555},
    {3.14159265f, 0x4248},
    {65504.0f, 0x7bff},                 // largest half
    {65519.0f, 0x7bff},                 // just below the tie with 65536
    {65520.0f, 0x7c00},                 // tie: the odd 0x7bff loses, rounds to infinity
    {1.0e6f, 0x7c00},
    {std::numeric_limits<float>::infinity(), 0x7c00},
    {-std::numeric_limits<float>::infinity(), 0xfc00},
    {0x1p-14f, 0x0400},                 // smallest normal
    {1023.0f * 0x1p-24f, 0x03ff},       // largest subnormal
    {0x1p-24f, 0x0001},                 // smallest subnormal
    {-0x1p-24f, 0x8001},
    {0x1p-25f, 0x0000},                 // tie between 0 and 2^-24: even is 0
    {std::nextafter(0x1p-25f, 1.0f), 0x0001},
    {3.0f * 0x1p-25f, 0x0002},          // tie between 1 and 2 units: even is 2
    {1.0f + 0x1p-11f, 0x3c00},          // tie: stays on the even 1.0
    {1.0f + 3.0f * 0x1p-11f, 0x3c02},   // tie: goes up to the even neighbour
    {std::nextafter(1.0f + 0x1p-11f, 2.0f), 0x3c01},
    {0x1p-30f, 0x0000},
    {std::numeric_limits<float>::denorm_min(), 0x0000},
};

}  // namespace

TEST(HalfTest, NarrowingMatchesKnownBitPatterns) {
  for (const auto& entry : narrowingTable) {
    EXPECT_EQ(floatToHalf(entry.value), entry.bits) << "value " << entry.value;
  }
}

TEST(HalfTest, NaNStaysQuietNaNWithItsSign) {
  for (float nan : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                    std::bit_cast<float>(0x7f800001u)}) {
    const std::uint16_t bits = floatToHalf(nan);
    EXPECT_EQ(bits & 0x7c00, 0x7c00);
    EXPECT_NE(bits & 0x03ff, 0) << "NaN must not become infinity";
    EXPECT_EQ(bits & 0x8000, std::signbit(nan) ? 0x8000 : 0);
    EXPECT_TRUE(std::isnan(halfToFloat(bits)));
  }
}

TEST(HalfTest, WideningIsExactForEveryPatternAndRoundTrips) {
  for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const float value = halfToFloat(static_cast<std::uint16_t>(bits));
    const bool nan = (bits & 0x7c00) == 0x7c00 && (bits & 0x03ff) != 0;
    if (nan) {
      EXPECT_TRUE(std::isnan(value));
      continue;
    }
    ASSERT_EQ(floatToHalf(value), bits) << std::hex << bits;
  }
  EXPECT_EQ(halfToFloat(0x0001), 0x1p-24f);
  EXPECT_EQ(halfToFloat(0x7bff), 65504.0f);
  EXPECT_EQ(halfToFloat(0x3555), 0.333251953125f);
  EXPECT_EQ(halfToFloat(0xfc00), -std::numeric_limits<float>::infinity());
}

#ifdef __FLT16_MAX__
// The compiler's own _Float16 conversion is an independent reference for round to nearest even.
TEST(HalfTest, NarrowingAgreesWithTheCompilersConversionOnRandomFloats) {
  std::mt19937 generator(7);
  std::uniform_int_distribution<std::uint32_t> patterns;
  for (int i = 0; i < 200000; ++i) {
    const float value = std::bit_cast<float>(patterns(generator));
    if (std::isnan(value)) continue;
    const auto expected = std::bit_cast<std::uint16_t>(static_cast<_Float16>(value));
    ASSERT_EQ(floatToHalf(value), expected) << value;
  }
}
#endif

TEST(HalfTest, BulkFormsMatchTheScalarOnes) {
  std::vector<float> values;
  for (const auto& entry : narrowingTable) values.push_back(entry.value);
  std::vector<std::uint16_t> halves(values.size());
  platform::dsp::floatToHalf(values.data(), halves.data(), values.size());
  std::vector<float> back(values.size());
  platform::dsp::halfToFloat(halves.data(), back.data(), halves.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(halves[i], narrowingTable[i].bits);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(halfToFloat(halves[i])));
  }
}

// The bulk forms may use the processor's conversion instructions: they must agree with the
// portable scalar code on every half pattern and on random floats of every magnitude.
TEST(HalfTest, BulkFormsAgreeWithTheScalarOnesOnEveryPattern) {
  std::vector<std::uint16_t> halves(0x10000);
  for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) halves[bits] = static_cast<std::uint16_t>(bits);
  std::vector<float> widened(halves.size());
  platform::dsp::halfToFloat(halves.data(), widened.data(), halves.size());
  for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const float scalar = halfToFloat(static_cast<std::uint16_t>(bits));
    if (std::isnan(scalar)) {
      ASSERT_TRUE(std::isnan(widened[bits])) << std::hex << bits;
      ASSERT_EQ(std::signbit(widened[bits]), std::signbit(scalar)) << std::hex << bits;
    } else {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(widened[bits]), std::bit_cast<std::uint32_t>(scalar)) << std::hex << bits;
    }
  }
  std::mt19937 generator(11);
  std::uniform_int_distribution<std::uint32_t> patterns;
  std::vector<float> values(200003);  // not a multiple of 8: the tail goes through the scalar code
  for (auto& value : values) value = std::bit_cast<float>(patterns(generator));
  std::vector<std::uint16_t> narrowed(values.size());
  platform::dsp::floatToHalf(values.data(), narrowed.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(narrowed[i], floatToHalf(values[i])) << values[i];
}

}  // namespace half_tests
