#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/Audio/AudioPCMBuffer.hpp"

namespace platform::audio {

// Splits `frames` interleaved frames of `channels` channels into the buffer's non-interleaved
// float planes, starting at frame `firstFrame` of the buffer. The buffer must be float32,
// non-interleaved, with `channels` channels and room for firstFrame + frames frames.
void deinterleave(const float* interleaved, std::size_t frames, std::uint32_t channels, AudioPCMBuffer& buffer,
                  std::uint32_t firstFrame);
// The same from 16-bit integer frames, scaled to [-1, 1) (value ÷ 32768).
void deinterleave(const std::int16_t* interleaved, std::size_t frames, std::uint32_t channels,
                  AudioPCMBuffer& buffer, std::uint32_t firstFrame);

// Converts frames [firstFrame, firstFrame + frames) of `source` (any sample type and layout) to
// interleaved float frames of `outputChannels` channels in `destination`. Integer samples are
// scaled to [-1, 1). Channels are mapped as follows:
//   - as many output channels as input channels: copied one to one;
//   - one output channel: the mean of all input channels, mono[i] = (1 / n) × Σ channel[c][i],
//     summed in channel order;
//   - otherwise: output channel c takes input channel c, or the last input channel when c runs
//     past the input's channels.
void mixToInterleavedFloat(const AudioPCMBuffer& source, std::uint32_t firstFrame, std::size_t frames,
                           std::uint32_t outputChannels, float* destination);
// The same, with the same mapping and arithmetic, from `frames` interleaved frames of `channels`
// channels as a decoder delivers them (16-bit integers scaled by 1 / 32768): decoding and
// mixing in one pass.
void mixToInterleavedFloat(const float* interleaved, std::size_t frames, std::uint32_t channels,
                           std::uint32_t outputChannels, float* destination);
void mixToInterleavedFloat(const std::int16_t* interleaved, std::size_t frames, std::uint32_t channels,
                           std::uint32_t outputChannels, float* destination);

}  // namespace platform::audio
