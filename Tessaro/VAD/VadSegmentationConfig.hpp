#pragma once

#include <cstdint>
#include <optional>

#include "Tessaro/Shared/SampleCount.hpp"

namespace tessaro {

// How speech probabilities become offline speech segments and streaming events. Durations are
// seconds and become 16 kHz sample counts truncated toward zero. The constructor checks every
// range; the fields may be set freely afterwards, so the sample-count accessors check again.
struct VadSegmentationConfig {
  double minSpeechDuration = 0.15;       // >= 0: shorter offline speech is dropped
  double minSilenceDuration = 0.75;      // >= 0: silence that ends speech
  double maxSpeechDuration = 14.0;       // > 0, +infinity for no limit: offline speech is split beyond it
  double speechPadding = 0.1;            // >= 0: margin before speech starts and after it ends
  float silenceThresholdForSplit = 0.3f; // 0...1: a silence this quiet is a preferred split point
  std::optional<float> negativeThreshold;  // none, or 0...1: explicit speech-ending threshold
  float negativeThresholdOffset = 0.15f;   // >= 0: gap between the upper and the lower threshold
  double minSilenceAtMaxSpeech = 0.098;  // >= 0: a split candidate must be strictly longer
  // With no quiet candidate: split at the longest candidate (true) or the most recent (false).
  bool useMaxPossibleSilenceAtMaxSpeech = true;

  // The defaults above.
  VadSegmentationConfig() = default;
  // Throws VadError::invalidConfiguration naming the first field out of its range (NaN is out
  // of every range), in the order minSpeechDuration, minSilenceDuration, maxSpeechDuration,
  // speechPadding, silenceThresholdForSplit, negativeThresholdOffset, minSilenceAtMaxSpeech,
  // negativeThreshold.
  VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                        double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                        float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                        bool useMaxPossibleSilenceAtMaxSpeech);

  static const VadSegmentationConfig& default_();  // `default` is a keyword

  // Speech starts or continues at or above it: `defaultThreshold` without a negative threshold,
  // else min(1, negativeThreshold + offset). 32-bit arithmetic throughout.
  float upperThreshold(float defaultThreshold) const;
  // Speech may end below it: the negative threshold, else max(0.01, base - offset).
  float effectiveNegativeThreshold(float baseThreshold) const;

  // Sample counts of the durations. Each throws VadError::invalidConfiguration when its field
  // is negative, not finite or too large for 64-bit sample positions.
  std::int64_t minSpeechSamples() const;
  std::int64_t minSilenceSamples() const;
  std::int64_t paddingSamples() const;
  std::int64_t minSplitSilenceSamples() const;
  // None when `maxSpeechDuration` is +infinity (no limit).
  std::optional<std::int64_t> maxSpeechSamples() const;

  bool operator==(const VadSegmentationConfig&) const = default;
};

}  // namespace tessaro
