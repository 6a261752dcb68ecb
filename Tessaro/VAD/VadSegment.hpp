#pragma once

#include <cstdint>

namespace tessaro {

// One offline speech segment, in seconds from the start of the recording.
struct VadSegment {
  double startTime = 0;
  double endTime = 0;

  double duration() const { return endTime - startTime; }
  // Int(time x sampleRate), truncated toward zero. Throws VadError::invalidConfiguration when
  // that product is not finite or leaves the signed 64-bit range.
  std::int64_t startSample(std::int64_t sampleRate) const;
  std::int64_t endSample(std::int64_t sampleRate) const;
  // endSample - startSample, each truncated first (saturating at the 64-bit limits).
  std::int64_t sampleCount(std::int64_t sampleRate) const;

  bool operator==(const VadSegment&) const = default;
};

}  // namespace tessaro
