#pragma once

#include <cstdint>
#include <string>

#include "Platform/Runtime/UUID.hpp"

namespace tessaro {

// One stretch of a speaker's speech on the Sortformer timeline, in model frames (0.08 s).
// endFrame is exclusive when no padding is configured: the first frame after the speech.
struct SortformerSegment {
  platform::UUID id;                  // fresh random id per created segment
  std::int64_t speakerIndex = 0;      // speaker column, 0 ..< 4
  std::int64_t startFrame = 0;
  std::int64_t endFrame = 0;
  bool isFinalized = false;           // no later audio can change the segment
  float frameDurationSeconds = 0.08f;

  SortformerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds = 0.08f);
  // Times in seconds, each frame = time / frameDurationSeconds rounded half away from zero.
  // Throws SortformerError::configurationError for a time that gives no finite frame count
  // fitting 64 bits (NaN, infinities, a zero frame duration...).
  static SortformerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds = 0.08f);

  std::int64_t length() const { return endFrame - startFrame; }
  float startTime() const { return static_cast<float>(startFrame) * frameDurationSeconds; }
  float endTime() const { return static_cast<float>(endFrame) * frameDurationSeconds; }
  float duration() const { return static_cast<float>(endFrame - startFrame) * frameDurationSeconds; }
  // "Speaker " + the index in decimal.
  std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

  // For hosts that post-process segments; the timeline uses none of these.
  // Touching segments overlap.
  bool overlaps(const SortformerSegment& other) const {
    return startFrame <= other.endFrame && other.startFrame <= endFrame;
  }
  void absorb(const SortformerSegment& other);
  void extendEnd(std::int64_t toFrame);
  void extendStart(std::int64_t toFrame);

  bool operator==(const SortformerSegment&) const = default;
};

}  // namespace tessaro
