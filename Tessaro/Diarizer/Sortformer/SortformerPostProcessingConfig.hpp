#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaro {

// Frames for a duration in seconds: seconds / frameDurationSeconds rounded to the nearest
// integer, halves away from zero. Throws SortformerError::configurationError naming `field`
// when the seconds or the quotient are not finite or the frame count does not fit 64 bits.
std::int64_t sortformerFramesFromSeconds(float seconds, float frameDurationSeconds, std::string_view field);

// How the Sortformer timeline turns per-frame speaker probabilities into segments. Durations
// count model frames (0.08 s); the seconds views convert on each read and write.
struct SortformerPostProcessingConfig {
  static constexpr std::int64_t numSpeakers = 4;
  static constexpr float frameDurationSeconds = 0.08f;

  float onsetThreshold = 0.5f;   // an inactive speaker becomes active strictly above this
  float offsetThreshold = 0.5f;  // an active speaker stays active at or above this
  std::int64_t onsetPadFrames = 0;   // a segment start moves this many frames earlier
  std::int64_t offsetPadFrames = 0;  // a segment end moves this many frames later
  std::int64_t minFramesOn = 0;      // a closed segment is kept only when longer than this
  std::int64_t minFramesOff = 0;     // an onset at most this far after the last end continues it
  std::optional<std::int64_t> maxStoredFrames;  // confirmed frames the timeline keeps; absent: all

  SortformerPostProcessingConfig() = default;
  SortformerPostProcessingConfig(float onsetThreshold, float offsetThreshold, std::int64_t onsetPadFrames,
                                 std::int64_t offsetPadFrames, std::int64_t minFramesOn, std::int64_t minFramesOff,
                                 std::optional<std::int64_t> maxStoredFrames = std::nullopt);

  // The same fields with the four durations in seconds, each converted as
  // sortformerFramesFromSeconds does (0.2 s is 3 frames, -0.12 s is -2). Throws
  // configurationError for a non-finite or oversized duration.
  static SortformerPostProcessingConfig fromSeconds(float onsetThreshold, float offsetThreshold, float onsetPadSeconds,
                                                    float offsetPadSeconds, float minDurationOn, float minDurationOff,
                                                    std::optional<std::int64_t> maxStoredFrames = std::nullopt);

  // Thresholds 0.5, no padding, no minimum durations, every frame kept.
  static SortformerPostProcessingConfig default_() { return {}; }

  float onsetPadSeconds() const;
  float offsetPadSeconds() const;
  float minDurationOn() const;
  float minDurationOff() const;
  // Write through to the frame fields; throw configurationError (leaving the field unchanged)
  // for a value the reading above could not come from.
  void setOnsetPadSeconds(float seconds);
  void setOffsetPadSeconds(float seconds);
  void setMinDurationOn(float seconds);
  void setMinDurationOff(float seconds);

  bool operator==(const SortformerPostProcessingConfig&) const = default;
};

}  // namespace tessaro
