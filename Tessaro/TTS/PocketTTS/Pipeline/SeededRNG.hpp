#pragma once

#include <cstdint>

namespace tessaro {

// The text-to-speech noise generator: xoshiro256** seeded through four SplitMix64 outputs, so
// one seed gives the same numbers, and so the same audio, on every machine. A plain value:
// each synthesis request owns one and threads it through all its frames.
struct SeededRNG {
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;

  explicit SeededRNG(std::uint64_t seed);
  std::uint64_t next();

  // Uniform integer in [0, bound) by multiply-and-reject on the low 32 bits of next(); bound > 0.
  std::uint32_t uniformBelow(std::uint32_t bound);
  // Uniform float in [lo, 1]: r x 2^-24 + lo with r uniform in 0 ... 2^24.
  float uniformFloat(float lo);
  // One standard-normal value by Box-Muller's cosine branch: u1 in [smallest positive float, 1]
  // then u2 in [0, 1]; sqrt(-2 ln u1) x cos(u2 x 2pi), all in single precision.
  float gaussian();
};

}  // namespace tessaro
