#pragma once

#include <string>
#include <vector>

#include "Platform/Runtime/UUID.hpp"

namespace tessaro {

// One stretch of speech attributed to a speaker. Identified by a random id made by the
// constructor; every field is fixed at construction.
class TimedSpeakerSegment {
 public:
  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds, float endTimeSeconds,
                      float qualityScore);

  const platform::UUID& id() const noexcept { return id_; }
  const std::string& speakerId() const noexcept { return speakerId_; }      // the store's id ("1", "2", ...)
  const std::vector<float>& embedding() const noexcept { return embedding_; }
  float startTimeSeconds() const noexcept { return startTimeSeconds_; }
  float endTimeSeconds() const noexcept { return endTimeSeconds_; }
  float qualityScore() const noexcept { return qualityScore_; }            // formula of the producer
  // End minus start; negative when the end lies before the start.
  float durationSeconds() const noexcept { return endTimeSeconds_ - startTimeSeconds_; }

 private:
  platform::UUID id_;
  std::string speakerId_;
  std::vector<float> embedding_;
  float startTimeSeconds_;
  float endTimeSeconds_;
  float qualityScore_;
};

}  // namespace tessaro
