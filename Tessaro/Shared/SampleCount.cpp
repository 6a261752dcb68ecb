/*
 * Converts durations to sample counts, testing the range before each cast or product that could
 * overflow.
 */
#include "Tessaro/Shared/SampleCount.hpp"

#include <cmath>

namespace tessaro {
namespace {

// Both bounds are exact doubles: -2^63 and 2^63.
constexpr double lowestInt64 = -9223372036854775808.0;
constexpr double beyondInt64 = 9223372036854775808.0;

}  // namespace

std::optional<std::int64_t> truncatedSampleCount(double samples) {
  if (!std::isfinite(samples)) return std::nullopt;
  const double truncated = std::trunc(samples);
  // The upper bound is exclusive because 2^63 is one past the largest value.
  if (truncated < lowestInt64 || truncated >= beyondInt64) return std::nullopt;
  return static_cast<std::int64_t>(truncated);
}

std::optional<std::int64_t> wholeSecondsSampleCount(double seconds, std::int64_t sampleRate) {
  const auto whole = truncatedSampleCount(std::round(seconds));
  std::int64_t count = 0;
  // 2.5 seconds at 48000 rounds to 3 and gives 144000.
  if (!whole || __builtin_mul_overflow(*whole, sampleRate, &count)) return std::nullopt;
  return count;
}

}  // namespace tessaro
