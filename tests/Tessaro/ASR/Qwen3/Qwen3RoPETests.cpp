/*
 * Checks Qwen3RoPE's cosine and sine rows against closed-form values and against one another. The
 * first test pins the inverse frequencies and the 128-column layout. The second takes the stored
 * tables as the reference and requires ranges, single rows and rows written into caller buffers to
 * agree with them, or with each other past position 511, to the bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Tessaro/ASR/Qwen3/Qwen3RoPE.hpp"

namespace qwen3_rope_tests {

using tessaro::Qwen3RoPE;

namespace {

// Stricter than comparing floats: 0.0 and -0.0 count as different. Both pointers must reach at
// least count floats.
bool sameBits(const float* a, const float* b, std::size_t count) { return std::memcmp(a, b, count * sizeof(float)) == 0; }

}  // namespace

TEST(Qwen3RoPETest, PositionZeroAndFrequencies) {
  const Qwen3RoPE rope;
  ASSERT_EQ(rope.invFreq().size(), 64u);
  EXPECT_EQ(rope.invFreq()[0], 1.0f);
  // Entry i is 1000000^(-2i / 128), so the last one, i = 63, has the exponent 126 / 128.
  EXPECT_FLOAT_EQ(rope.invFreq()[63], 1.0f / std::pow(1000000.0f, 126.0f / 128.0f));
  const auto [cosines, sines] = rope.compute(0);
  for (int c = 0; c < 128; ++c) {
    EXPECT_EQ(cosines[c], 1.0f);
    EXPECT_EQ(sines[c], 0.0f);
  }
  // Rotate-half layout: column c and c + 64 hold the same value; position 3, column 0 is 3 rad.
  const auto [cos3, sin3] = rope.compute(3);
  EXPECT_FLOAT_EQ(cos3[0], std::cos(3.0f));
  EXPECT_FLOAT_EQ(sin3[64], std::sin(3.0f));
  for (int c = 0; c < 64; ++c) EXPECT_EQ(cos3[c], cos3[c + 64]);
}

TEST(Qwen3RoPETest, RangesCopyTheTableAndOnDemandRowsMatchItBitForBit) {
  const Qwen3RoPE rope;
  const auto [head, headSin] = rope.computeRange(0, 13);
  ASSERT_EQ(head.size(), 1664u);
  EXPECT_TRUE(sameBits(head.data(), rope.cosTable().data(), 1664));
  EXPECT_TRUE(sameBits(headSin.data(), rope.sinTable().data(), 1664));

  // 500 ... 519 crosses the table's end: computed on demand, yet rows 500 ... 511 equal the table.
  const auto [crossing, crossingSin] = rope.computeRange(500, 20);
  ASSERT_EQ(crossing.size(), 20u * 128u);
  EXPECT_TRUE(sameBits(crossing.data(), rope.cosTable().data() + 500 * 128, 12 * 128));
  EXPECT_TRUE(sameBits(crossingSin.data(), rope.sinTable().data() + 500 * 128, 12 * 128));
  // Row 12 of a range starting at 500 is position 512; column 0 has frequency 1, so its angle is
  // 512 rad.
  EXPECT_FLOAT_EQ(crossing[12 * 128], std::cos(512.0f));

  float cosRow[128];
  float sinRow[128];
  rope.fill(511, cosRow, sinRow);
  EXPECT_TRUE(sameBits(cosRow, rope.cosTable().data() + 511 * 128, 128));
  EXPECT_TRUE(sameBits(sinRow, rope.sinTable().data() + 511 * 128, 128));
  rope.fill(512, cosRow, sinRow);
  EXPECT_TRUE(sameBits(cosRow, crossing.data() + 12 * 128, 128));
  EXPECT_TRUE(sameBits(sinRow, crossingSin.data() + 12 * 128, 128));
  const auto [late, lateSin] = rope.compute(519);
  EXPECT_TRUE(sameBits(late.data(), crossing.data() + 19 * 128, 128));
  EXPECT_TRUE(sameBits(lateSin.data(), crossingSin.data() + 19 * 128, 128));
}

}  // namespace qwen3_rope_tests
