/*
 * Provides the presets of the sliding-window settings, converts their durations to sample counts
 * and checks them. The conversions saturate instead of failing, so they can be called on unchecked
 * values; validate relies on this, first testing each duration alone and then their sum.
 */
#include "Tessaro/ASR/Streaming/StreamingAsrConfig.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Tessaro/ASR/Streaming/StreamingAsrError.hpp"

namespace tessaro {

namespace {

constexpr double kSampleRate = 16000.0;
// 2^63 as a double: the first value whose samples no longer fit a signed 64-bit integer.
constexpr double kSampleLimit = 9223372036854775808.0;

// Truncation toward zero; values outside the 64-bit range (refused by validate()) saturate
// instead of being undefined.
std::int64_t toSamples(double seconds) {
  const double samples = std::trunc(seconds * kSampleRate);
  // The comparisons are negated so that NaN, which fails each of them, is caught here and never
  // reaches the cast.
  if (!(samples > -kSampleLimit)) return std::numeric_limits<std::int64_t>::min();
  if (!(samples < kSampleLimit)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(samples);
}

// Finiteness is tested first, so the range test below only sees ordinary numbers.
void checkDuration(const char* field, double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) {
    throw StreamingAsrError::invalidConfiguration(std::string(field) + " must be a finite number of seconds, not negative");
  }
  if (!(std::trunc(seconds * kSampleRate) < kSampleLimit)) {
    throw StreamingAsrError::invalidConfiguration(std::string(field) + " is too long to count in samples");
  }
}

}  // namespace

StreamingAsrConfig StreamingAsrConfig::default_() { return {15.0, 2.0, 10.0, 2.0, 10.0, 0.85}; }

StreamingAsrConfig StreamingAsrConfig::streaming() { return {11.0, 1.0, 2.0, 2.0, 10.0, 0.8}; }

StreamingAsrConfig StreamingAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
  // A 1.5 s chunk gets a hypothesis chunk of 0.75 s; from 2 s upward it stays at 1 s.
  return {chunkDuration, std::min(0.5 * chunkDuration, 1.0), 10.0, 2.0, 10.0, confirmationThreshold};
}

std::int64_t StreamingAsrConfig::chunkSamples() const { return toSamples(chunkSeconds); }
std::int64_t StreamingAsrConfig::leftContextSamples() const { return toSamples(leftContextSeconds); }
std::int64_t StreamingAsrConfig::rightContextSamples() const { return toSamples(rightContextSeconds); }

ASRConfig StreamingAsrConfig::asrConfig() const {
  // Fixed values: none of this object's fields enters the engine's configuration.
  return {16000, TdtConfig(true, 10, {0, 1, 2, 3, 4}, 8192, 20, 150, 5), true, 480000};
}

void StreamingAsrConfig::validate() const {
  checkDuration("chunkSeconds", chunkSeconds);
  checkDuration("leftContextSeconds", leftContextSeconds);
  checkDuration("rightContextSeconds", rightContextSeconds);
  // 0.00006 s, for example, is 0.96 samples and truncates to 0.
  if (chunkSamples() < 1) throw StreamingAsrError::invalidConfiguration("chunkSeconds gives less than one sample");
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Subtracting from the maximum avoids the overflow that adding the counts could cause. The
  // second test runs only when left + chunk fits, so its right side is not negative.
  if (leftContextSamples() > kMax - chunkSamples() || rightContextSamples() > kMax - chunkSamples() - leftContextSamples()) {
    throw StreamingAsrError::invalidConfiguration(
        "leftContextSeconds + chunkSeconds + rightContextSeconds are too long to count in samples");
  }
}

}  // namespace tessaro
