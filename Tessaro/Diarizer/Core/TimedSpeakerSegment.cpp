/*
 * Builds a speaker segment, moving the speaker id and embedding into place and drawing a fresh
 * random id, so equal arguments do not give equal ids.
 */
#include "Tessaro/Diarizer/Core/TimedSpeakerSegment.hpp"

#include <utility>

namespace tessaro {

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id_(platform::UUID::random()),
      speakerId_(std::move(speakerId)),
      embedding_(std::move(embedding)),
      startTimeSeconds_(startTimeSeconds),
      endTimeSeconds_(endTimeSeconds),
      qualityScore_(qualityScore) {}

}  // namespace tessaro
