#include "TovinMacOSBridge/Audio/AudioChunkSamples.hpp"

#include <cstring>

namespace tovin {

void appendAudioChunkSamples(std::vector<float>& samples, std::span<const std::uint8_t> chunk) {
  const std::size_t count = chunk.size() / sizeof(float);
  if (count == 0) return;
  const std::size_t start = samples.size();
  samples.resize(start + count);
  // The wire and this machine are little-endian.
  std::memcpy(samples.data() + start, chunk.data(), count * sizeof(float));
}

}  // namespace tovin
