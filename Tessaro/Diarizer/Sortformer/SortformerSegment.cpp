/*
 * Builds speaker segments from frames or seconds and widens them in place; the widening methods
 * only ever move a start earlier or an end later.
 */
#include "Tessaro/Diarizer/Sortformer/SortformerSegment.hpp"

#include <algorithm>

#include "Tessaro/Diarizer/Sortformer/SortformerPostProcessingConfig.hpp"

namespace tessaro {

// Equality compares the id as well, so two segments built from identical arguments differ, while a
// copy equals its source.
SortformerSegment::SortformerSegment(std::int64_t speakerIndexValue, std::int64_t startFrameValue,
                                     std::int64_t endFrameValue, bool finalized, float frameDurationSecondsValue)
    : id(platform::UUID::random()),
      speakerIndex(speakerIndexValue),
      startFrame(startFrameValue),
      endFrame(endFrameValue),
      isFinalized(finalized),
      frameDurationSeconds(frameDurationSecondsValue) {}

SortformerSegment SortformerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime,
                                               bool finalized, float frameDurationSeconds) {
  // Each end is rounded on its own, so the length can differ from the rounded duration: 0.11 s to
  // 0.21 s gives frames 1 to 3, though 0.10 s alone is 1 frame.
  return {speakerIndex, sortformerFramesFromSeconds(startTime, frameDurationSeconds, "startTime"),
          sortformerFramesFromSeconds(endTime, frameDurationSeconds, "endTime"), finalized, frameDurationSeconds};
}

// Any gap is covered too: 10 to 20 absorbing 30 to 35 becomes 10 to 35. Id, speaker and finalized
// flag stay this segment's own, and frames are compared directly, so both need the same frame
// duration.
void SortformerSegment::absorb(const SortformerSegment& other) {
  startFrame = std::min(startFrame, other.startFrame);
  endFrame = std::max(endFrame, other.endFrame);
}

// An earlier frame changes nothing: an end of 20 stays 20 for 15.
void SortformerSegment::extendEnd(std::int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }

void SortformerSegment::extendStart(std::int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

}  // namespace tessaro
