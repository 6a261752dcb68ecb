#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tessaro/Diarizer/Core/PipelineTimings.hpp"
#include "Tessaro/Diarizer/Core/TimedSpeakerSegment.hpp"

namespace tessaro {

// What one diarization run found. Whether the speaker database and the timings are present is
// the producer's rule (the online diarizer fills them in debug mode only).
class DiarizationResult {
 public:
  explicit DiarizationResult(std::vector<TimedSpeakerSegment> segments,
                             std::optional<std::map<std::string, std::vector<float>>> speakerDatabase = std::nullopt,
                             std::optional<PipelineTimings> timings = std::nullopt)
      : segments_(std::move(segments)), speakerDatabase_(std::move(speakerDatabase)), timings_(std::move(timings)) {}

  const std::vector<TimedSpeakerSegment>& segments() const noexcept { return segments_; }
  // Speaker id to that speaker's embedding.
  const std::optional<std::map<std::string, std::vector<float>>>& speakerDatabase() const noexcept {
    return speakerDatabase_;
  }
  const std::optional<PipelineTimings>& timings() const noexcept { return timings_; }

 private:
  std::vector<TimedSpeakerSegment> segments_;
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase_;
  std::optional<PipelineTimings> timings_;
};

}  // namespace tessaro
