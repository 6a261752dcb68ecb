/*
 * Converts between durations in seconds and whole model frames, and keeps the post-processing
 * settings in frames. Writes in seconds, through fromSeconds or a setter, go through framesOf to
 * sortformerFramesFromSeconds, which rounds once and throws before anything is stored. Reads
 * multiply the stored count back through secondsOf, so a getter returns the rounded duration, not
 * the one written: 0.5 s is 6.25 frames, kept as 6 and read as 0.48 s.
 */
#include "Tessaro/Diarizer/Sortformer/SortformerPostProcessingConfig.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "Tessaro/Diarizer/Sortformer/SortformerError.hpp"

namespace tessaro {
namespace {

// 2^63 as a float: the first value whose frame count no longer fits a signed 64-bit integer.
constexpr float kFirstOversizedFrameCount = 9223372036854775808.0f;

// The count becomes a float first, so above 2^24 (16777216) frames neighbouring counts can read as
// the same time.
float secondsOf(std::int64_t frames) {
  return static_cast<float>(frames) * SortformerPostProcessingConfig::frameDurationSeconds;
}

// Fixes the frame length to the config's own constant; `field` only serves the error message.
std::int64_t framesOf(float seconds, std::string_view field) {
  return sortformerFramesFromSeconds(seconds, SortformerPostProcessingConfig::frameDurationSeconds, field);
}

}  // namespace

std::int64_t sortformerFramesFromSeconds(float seconds, float frameDurationSeconds, std::string_view field) {
  const float frames = std::round(seconds / frameDurationSeconds);
  // Must come before the cast below, since converting a NaN or out-of-range float to an integer is
  // undefined. A zero frame duration is caught here too, as its quotient is infinite or NaN. The
  // bound is symmetric, so exactly -2^63 is refused although it would fit.
  if (!std::isfinite(seconds) || !std::isfinite(frames) || std::fabs(frames) >= kFirstOversizedFrameCount) {
    // Two %g numbers of at most 12 characters plus the fixed words stay well under 64.
    char text[64];
    std::snprintf(text, sizeof text, "%g s at %g s per frame", static_cast<double>(seconds),
                  static_cast<double>(frameDurationSeconds));
    throw SortformerError::configurationError(std::string(field) + " " + text +
                                              " is not a finite frame count that fits 64 bits");
  }
  return static_cast<std::int64_t>(frames);
}

// Stores frame counts and thresholds as given, with no conversion and no range check; only the
// routes in seconds can refuse a value.
SortformerPostProcessingConfig::SortformerPostProcessingConfig(float onsetThresholdValue, float offsetThresholdValue,
                                                               std::int64_t onsetPadFramesValue,
                                                               std::int64_t offsetPadFramesValue,
                                                               std::int64_t minFramesOnValue,
                                                               std::int64_t minFramesOffValue,
                                                               std::optional<std::int64_t> maxStoredFramesValue)
    : onsetThreshold(onsetThresholdValue),
      offsetThreshold(offsetThresholdValue),
      onsetPadFrames(onsetPadFramesValue),
      offsetPadFrames(offsetPadFramesValue),
      minFramesOn(minFramesOnValue),
      minFramesOff(minFramesOffValue),
      maxStoredFrames(maxStoredFramesValue) {}

SortformerPostProcessingConfig SortformerPostProcessingConfig::fromSeconds(float onsetThreshold, float offsetThreshold,
                                                                           float onsetPadSeconds,
                                                                           float offsetPadSeconds, float minDurationOn,
                                                                           float minDurationOff,
                                                                           std::optional<std::int64_t> maxStoredFrames) {
  // Braces evaluate left to right, so with several bad durations the error names the first in this
  // order.
  return {onsetThreshold,
          offsetThreshold,
          framesOf(onsetPadSeconds, "onsetPadSeconds"),
          framesOf(offsetPadSeconds, "offsetPadSeconds"),
          framesOf(minDurationOn, "minDurationOn"),
          framesOf(minDurationOff, "minDurationOff"),
          maxStoredFrames};
}

float SortformerPostProcessingConfig::onsetPadSeconds() const { return secondsOf(onsetPadFrames); }
float SortformerPostProcessingConfig::offsetPadSeconds() const { return secondsOf(offsetPadFrames); }
float SortformerPostProcessingConfig::minDurationOn() const { return secondsOf(minFramesOn); }
float SortformerPostProcessingConfig::minDurationOff() const { return secondsOf(minFramesOff); }

void SortformerPostProcessingConfig::setOnsetPadSeconds(float seconds) {
  // The conversion finishes or throws before the assignment, which is what keeps the old value on
  // failure; the other setters rely on the same order.
  onsetPadFrames = framesOf(seconds, "onsetPadSeconds");
}
void SortformerPostProcessingConfig::setOffsetPadSeconds(float seconds) {
  offsetPadFrames = framesOf(seconds, "offsetPadSeconds");
}
void SortformerPostProcessingConfig::setMinDurationOn(float seconds) {
  minFramesOn = framesOf(seconds, "minDurationOn");
}
void SortformerPostProcessingConfig::setMinDurationOff(float seconds) {
  minFramesOff = framesOf(seconds, "minDurationOff");
}

}  // namespace tessaro
