#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tovin {

// Appends the little-endian 32-bit float samples of one audio chunk to `samples`; a trailing
// partial sample (and a chunk shorter than 4 bytes) is ignored. The caller holds the lock that
// guards `samples`.
void appendAudioChunkSamples(std::vector<float>& samples, std::span<const std::uint8_t> chunk);

}  // namespace tovin
