/*
 * Expands one 64-bit seed into four state words and steps them to produce 64-bit values, from
 * which bounded integers, then floats, then normal values are derived, each layer drawing on the
 * one below. Every draw advances the same state, so the order and number of calls decide all later
 * values.
 */
#include "Tessaro/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace tessaro {
namespace {

std::uint64_t splitMix(std::uint64_t seed, std::uint64_t k) {
  std::uint64_t z = seed + k * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Twice the single-precision pi (0x40490FDA), bit pattern 0x40C90FDA.
const float gaussianTwoPi = std::bit_cast<float>(std::uint32_t{0x40C90FDA});

}  // namespace

SeededRNG::SeededRNG(std::uint64_t seed)
    : s0(splitMix(seed, 1)), s1(splitMix(seed, 2)), s2(splitMix(seed, 3)), s3(splitMix(seed, 4)) {}

std::uint64_t SeededRNG::next() {
  const std::uint64_t result = std::rotl(s1 * 5, 7) * 9;
  const std::uint64_t t = s1 << 17;
  s2 ^= s0;
  s3 ^= s1;
  s1 ^= s2;
  s0 ^= s3;
  s2 ^= t;
  s3 = std::rotl(s3, 45);
  return result;
}

std::uint32_t SeededRNG::uniformBelow(std::uint32_t bound) {
  std::uint64_t m = (next() & 0xFFFFFFFFULL) * bound;
  if (static_cast<std::uint32_t>(m) < bound) {
    // This is 2^32 mod bound, found by 32-bit wrap-around. Redrawing low halves below it makes all
    // results equally likely: for bound 3 it is 1, so only a low half of 0 is redrawn.
    const std::uint32_t threshold = static_cast<std::uint32_t>(0u - bound) % bound;
    while (static_cast<std::uint32_t>(m) < threshold) m = (next() & 0xFFFFFFFFULL) * bound;
  }
  return static_cast<std::uint32_t>(m >> 32);
}

float SeededRNG::uniformFloat(float lo) {
  const auto r = static_cast<float>(uniformBelow((1u << 24) + 1));
  return r * 0x1p-24f + lo;
}

float SeededRNG::gaussian() {
  // The tiny offset keeps the logarithm's argument above zero when the draw is 0.
  const float u1 = uniformFloat(std::numeric_limits<float>::denorm_min());
  const float u2 = uniformFloat(0.0f);
  const float a = std::sqrt(std::log(u1) * -2.0f);
  const float b = std::cos(u2 * gaussianTwoPi);
  return b * a;
}

}  // namespace tessaro
