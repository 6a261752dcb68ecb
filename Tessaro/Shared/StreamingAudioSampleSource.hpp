#pragma once

#include <cstdint>

namespace tessaro {

// A random-access source of mono 32-bit float samples, read window by window by components that
// process long recordings without holding them in memory.
class StreamingAudioSampleSource {
 public:
  virtual ~StreamingAudioSampleSource() = default;

  virtual std::int64_t sampleCount() const = 0;

  // Copies up to `count` samples from index `offset` to destination[0...]: nothing when count
  // ≤ 0 or the source is empty; a negative offset counts as 0; an offset at or past the end
  // copies nothing; a window running past the end copies only what exists and leaves the rest
  // of the destination untouched. Never fails; may run on several threads at once.
  virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;

 protected:
  // The copy rule above, over `available` samples at `samples`.
  static void copyWindow(const float* samples, std::int64_t available, float* destination, std::int64_t offset,
                         std::int64_t count);
};

}  // namespace tessaro
