#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// What one state update hands back: the speaker probabilities of the chunk's core frames
// (final) and of its right-context frames (tentative), frame-major, numSpeakers per row.
struct StreamingUpdateResult {
  std::vector<float> confirmed;
  std::vector<float> tentative;
  std::int64_t numSpeakers = 4;

  StreamingUpdateResult() = default;
  StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative, std::int64_t numSpeakers);

  // Whole rows; 0 when numSpeakers is not positive.
  std::int64_t confirmedFrameCount() const;
  std::int64_t tentativeFrameCount() const;

  bool operator==(const StreamingUpdateResult&) const = default;
};

}  // namespace tessaro
