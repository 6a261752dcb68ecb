/*
 * Checks a segmentation configuration as it is built, then derives the two hysteresis thresholds
 * and the sample counts from it on request. The constructor checks ranges only: a duration too
 * large for a sample count gets past it and is refused when that count is asked for.
 */
#include "Tessaro/VAD/VadSegmentationConfig.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Tessaro/Shared/NumberFormatting.hpp"
#include "Tessaro/VAD/VadError.hpp"

namespace tessaro {
namespace {

constexpr double vadSampleRate = 16000;

VadError invalid(const char* field, const std::string& value) {
  return VadError::invalidConfiguration(std::string(field) + " = " + value);
}

// NaN compares false, so it fails every check.
void requireAtLeastZero(const char* field, double value) {
  if (!(value >= 0)) throw invalid(field, describeDouble(value));
}

void requireUnitRange(const char* field, float value) {
  if (!(value >= 0 && value <= 1)) throw invalid(field, describeFloat(value));
}

// A duration field as a sample count, refusing what has no such count.
std::int64_t durationSamples(const char* field, double seconds) {
  // The sign is tested before truncation, which would turn -0.00001 s (-0.16 samples) into a valid
  // 0. NaN fails the same test.
  const auto count = seconds >= 0 ? truncatedSampleCount(seconds * vadSampleRate) : std::nullopt;
  if (!count) throw invalid(field, describeDouble(seconds));
  return *count;
}

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
  requireAtLeastZero("minSpeechDuration", minSpeechDuration);
  requireAtLeastZero("minSilenceDuration", minSilenceDuration);
  // Zero is refused here, unlike for the other durations; infinity passes and stands for no limit.
  if (!(maxSpeechDuration > 0)) throw invalid("maxSpeechDuration", describeDouble(maxSpeechDuration));
  requireAtLeastZero("speechPadding", speechPadding);
  requireUnitRange("silenceThresholdForSplit", silenceThresholdForSplit);
  if (!(negativeThresholdOffset >= 0)) throw invalid("negativeThresholdOffset", describeFloat(negativeThresholdOffset));
  requireAtLeastZero("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech);
  if (negativeThreshold) requireUnitRange("negativeThreshold", *negativeThreshold);
}

const VadSegmentationConfig& VadSegmentationConfig::default_() {
  // Built on the first call and shared afterwards. With no negative threshold set, the lower
  // threshold follows the base one, 0.15 below it.
  static const VadSegmentationConfig value(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true);
  return value;
}

float VadSegmentationConfig::upperThreshold(float defaultThreshold) const {
  if (!negativeThreshold) return defaultThreshold;
  // An explicit negative threshold overrides the caller's default: 0.35 with offset 0.15 gives
  // 0.5. The offset has no upper bound, so 0.9 with 0.15 would pass 1 and is capped there, where a
  // probability of 1 can still start speech.
  return std::min(1.0f, *negativeThreshold + negativeThresholdOffset);
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  // A base of 0.5 with offset 0.15 gives 0.35. A base of 0.1 would give -0.05, which no
  // probability from 0 to 1 falls below, so speech could not end on silence; the floor of 0.01
  // prevents that.
  return std::max(0.01f, baseThreshold - negativeThresholdOffset);
}

std::int64_t VadSegmentationConfig::minSpeechSamples() const {
  return durationSamples("minSpeechDuration", minSpeechDuration);
}

std::int64_t VadSegmentationConfig::minSilenceSamples() const {
  return durationSamples("minSilenceDuration", minSilenceDuration);
}

std::int64_t VadSegmentationConfig::paddingSamples() const { return durationSamples("speechPadding", speechPadding); }

std::int64_t VadSegmentationConfig::minSplitSilenceSamples() const {
  return durationSamples("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech);
}

std::optional<std::int64_t> VadSegmentationConfig::maxSpeechSamples() const {
  // Infinity has to be caught before the conversion, which would refuse it for having no sample
  // count.
  if (maxSpeechDuration == std::numeric_limits<double>::infinity()) return std::nullopt;
  return durationSamples("maxSpeechDuration", maxSpeechDuration);
}

}  // namespace tessaro
