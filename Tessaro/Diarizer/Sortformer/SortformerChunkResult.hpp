#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// What one streaming processing call delivers: the confirmed speaker probabilities of the
// frames it completed (frame-major, numSpeakers per row) numbered from startFrame, and the
// provisional probabilities of the look-ahead frames that follow them.
struct SortformerChunkResult {
  std::vector<float> speakerPredictions;
  std::int64_t frameCount = 0;
  std::int64_t startFrame = 0;  // model-frame number of the first confirmed row
  std::vector<float> tentativePredictions;
  std::int64_t tentativeFrameCount = 0;

  SortformerChunkResult() = default;
  SortformerChunkResult(std::int64_t startFrame, std::vector<float> speakerPredictions, std::int64_t frameCount,
                        std::vector<float> tentativePredictions, std::int64_t tentativeFrameCount);

  // Frame number of the first tentative row.
  std::int64_t tentativeStartFrame() const { return startFrame + frameCount; }

  // The value of (frame, speaker), frames counted from startFrame (from the first tentative row);
  // 0 outside 0 <= frame < the frame count, 0 <= speaker < numSpeakers, or the stored values.
  float getSpeakerPrediction(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers = 4) const;
  float getTentativePrediction(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers = 4) const;

  bool operator==(const SortformerChunkResult&) const = default;
};

}  // namespace tessaro
