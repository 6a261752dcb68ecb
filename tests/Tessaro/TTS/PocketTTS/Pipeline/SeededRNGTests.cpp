/*
 * Pins the random generator to fixed outputs, so that a seed keeps giving the same sequence of
 * integers, bounded draws, floats and Gaussians. Each draw advances the generator's state, so the
 * expected values depend on the order of the calls.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Tessaro/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

namespace seeded_rng_tests {

namespace {

using tessaro::SeededRNG;

// A zero seed must still give a non-zero state, since xoshiro256** would return zeros forever from
// an all-zero one.
TEST(SeededRNGTest, SeedZeroStartsWithTheFirstSplitMixOutput) { EXPECT_EQ(SeededRNG(0).s0, 0xE220A8397B1DCDAFULL); }

// Expected values computed once with python3 from the published SplitMix64 and xoshiro256**
// definitions.
TEST(SeededRNGTest, OutputsAndBoundedDrawsMatchTheReference) {
  SeededRNG rng(42);
  const std::vector<std::uint64_t> expected = {0x15780b2e0c2ec716, 0x6104d9866d113a7e, 0xae17533239e499a1,
                                               0xecb8ad4703b360a1, 0xfde6dc7fe2ec5e64, 0xc50da53101795238,
                                               0xb82154855a65ddb2, 0xd99a2743ebe60087};
  for (const auto value : expected) EXPECT_EQ(rng.next(), value);

  SeededRNG bounded(7);
  // One generator serves all rows in turn, so moving, adding or removing a row changes the values
  // expected after it.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> draws = {
      {1, 0}, {2, 0}, {3, 1}, {10, 1}, {1000, 493}, {16777217, 11936140}, {0xFFFFFFFF, 2515294291}, {0x80000001, 1701069456}};
  for (const auto& [bound, value] : draws) EXPECT_EQ(bounded.uniformBelow(bound), value) << bound;
}

TEST(SeededRNGTest, UniformFloatsCoverTheClosedRangeOnTheirGrid) {
  SeededRNG rng(3);
  for (int i = 0; i < 1000; ++i) {
    const float value = rng.uniformFloat(0.0f);
    EXPECT_GE(value, 0.0f);
    EXPECT_LE(value, 1.0f);
    // Scaling by 2^24 is exact in float, so a whole number here means that the value is a multiple
    // of 2^-24.
    EXPECT_EQ(value * 16777216.0f, std::floor(value * 16777216.0f));
  }
}

// Maps float bits to integers in numeric order, so that a difference counts representable steps.
// Negative floats are mirrored below zero: -0.0 maps to 0 like +0.0, and the smallest negative
// denormal to -1. 64 bits keep the subtraction from overflowing.
std::int64_t ulpDistance(float a, float b) {
  const auto key = [](float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits < 0 ? std::int64_t{std::numeric_limits<std::int32_t>::min()} - bits : std::int64_t{bits};
  };
  return std::llabs(key(a) - key(b));
}

TEST(SeededRNGTest, GaussiansAgreeWithADoublePrecisionEvaluationOfTheSameDraws) {
  SeededRNG rng(2024);
  // One step below the float nearest to 2 pi, which is 0x40C90FDB.
  const float twoPi = std::bit_cast<float>(std::uint32_t{0x40C90FDA});
  for (int i = 0; i < 2000; ++i) {
    // The copy replays the draws gaussian() is about to make, leaving rng itself untouched.
    SeededRNG copy = rng;
    // The smallest positive float is passed because a draw of 0 would make the logarithm infinite.
    const float u1 = copy.uniformFloat(std::numeric_limits<float>::denorm_min());
    const float u2 = copy.uniformFloat(0.0f);
    // Multiplied in float on purpose: the reference shares this rounding, and only the logarithm,
    // root and cosine are evaluated in double.
    const float angle = u2 * twoPi;
    const double reference = std::sqrt(std::log(static_cast<double>(u1)) * -2.0) * std::cos(static_cast<double>(angle));
    const float value = rng.gaussian();
    EXPECT_LE(ulpDistance(value, static_cast<float>(reference)), 2) << i << ": " << value << " vs " << reference;
    EXPECT_EQ(rng.s0, copy.s0);  // exactly the two draws
  }
}

}  // namespace

}  // namespace seeded_rng_tests
