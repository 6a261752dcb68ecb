#pragma once

#include <cstdint>
#include <optional>

#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// The bounds a host puts on the number of speakers of a recording, resolved against the number
// of training embeddings: never below 1, never above that number (nor 1 when it is 0).
struct SpeakerCountConstraints {
  std::optional<std::int64_t> numSpeakers;  // the exact count when the bounds pin one value
  std::int64_t minSpeakers = 1;
  std::int64_t maxSpeakers = 1;

  static const AppLogger& logger();  // category "SpeakerCountConstraints"

  // An exact count wins over the bounds; a minimum above the maximum is clamped to it with a
  // warning.
  static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                         std::optional<std::int64_t> minSpeakers,
                                         std::optional<std::int64_t> maxSpeakers);

  bool needsAdjustment(std::int64_t detectedCount) const {
    return detectedCount < minSpeakers || detectedCount > maxSpeakers;
  }
  // The nearest allowed count.
  std::int64_t targetCount(std::int64_t detectedCount) const {
    if (detectedCount < minSpeakers) return minSpeakers;
    if (detectedCount > maxSpeakers) return maxSpeakers;
    return detectedCount;
  }

  bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace tessaro
