#include "TovinMacOSBridge/Audio/DictationBuffer.hpp"

#include <algorithm>

#include "TovinMacOSBridge/Audio/AudioChunkSamples.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

DictationBuffer::DictationBuffer(Limits limits) : limits_(limits) {}

void DictationBuffer::append(std::span<const std::uint8_t> chunk) {
  std::lock_guard lock(mutex_);
  appendWithin(samples_, chunk, limits_.maxSamples, overflowLogged_);
}

void DictationBuffer::appendWithin(std::vector<float>& samples, std::span<const std::uint8_t> chunk,
                                   std::size_t maxSamples, bool& cutLogged) {
  const std::size_t count = chunk.size() / sizeof(float);
  if (count == 0) return;
  const std::size_t start = samples.size();
  const std::size_t taken = std::min(count, maxSamples - std::min(start, maxSamples));
  if (taken < count && !cutLogged) {
    cutLogged = true;
    TovinLogger::shared().warning("OfflineASR: The dictation reached the longest one kept (" +
                                  std::to_string(maxSamples) + " samples); its further audio is dropped");
  }
  if (taken == 0) return;
  // Growth stops at the bound: doubling past it would hold memory no dictation can use.
  if (start + taken > samples.capacity()) {
    samples.reserve(std::min(std::max(start + taken, 2 * samples.capacity()), maxSamples));
  }
  appendAudioChunkSamples(samples, chunk.first(taken * sizeof(float)));
}

std::vector<float> DictationBuffer::take() {
  std::vector<float> samples;
  std::lock_guard lock(mutex_);
  samples.swap(samples_);
  overflowLogged_ = false;
  // The taken storage goes with the samples; the next dictation gets one as large, unless it
  // was a long one.
  if (samples.capacity() <= limits_.keptCapacity) samples_.reserve(samples.capacity());
  return samples;
}

void DictationBuffer::clear() {
  std::lock_guard lock(mutex_);
  overflowLogged_ = false;
  if (samples_.capacity() <= limits_.keptCapacity) {
    samples_.clear();
  } else {
    std::vector<float>().swap(samples_);  // gives the storage back, which clear() would keep
  }
}

std::size_t DictationBuffer::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

std::size_t DictationBuffer::capacity() const {
  std::lock_guard lock(mutex_);
  return samples_.capacity();
}

}  // namespace tovin
