/*
 * Clamps a requested window to the samples that exist, then copies it.
 */
#include "Tessaro/Shared/StreamingAudioSampleSource.hpp"

#include <algorithm>
#include <cstring>

namespace tessaro {

void StreamingAudioSampleSource::copyWindow(const float* samples, std::int64_t available, float* destination,
                                            std::int64_t offset, std::int64_t count) {
  if (count <= 0 || available <= 0) return;
  offset = std::max<std::int64_t>(offset, 0);
  if (offset >= available) return;
  // Subtracting avoids the overflow offset + count could cause. With 10 available, offset 8 and
  // count 5 copy 2.
  const std::int64_t n = std::min(available - offset, count);
  std::memcpy(destination, samples + offset, static_cast<std::size_t>(n) * sizeof(float));
}

}  // namespace tessaro
