#include "Platform/Audio/ChannelMixing.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace platform::audio {

namespace {

// Integer PCM is scaled by its full-scale value, so the most negative code maps to -1.
constexpr float kInt16Scale = 1.0f / 32768.0f;
constexpr double kInt32Scale = 1.0 / 2147483648.0;

// One input channel as a run of samples of type T, read as float. Contiguous runs (planes of a
// non-interleaved buffer) get their own instantiation so the loops over them vectorise.
template <typename T, bool Contiguous>
struct ChannelReader {
  const T* data;
  std::size_t stride;
  float operator[](std::size_t frame) const {
    const T value = Contiguous ? data[frame] : data[frame * stride];
    if constexpr (std::is_same_v<T, std::int16_t>) {
      return static_cast<float>(value) * kInt16Scale;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return static_cast<float>(static_cast<double>(value) * kInt32Scale);
    } else {
      return static_cast<float>(value);
    }
  }
};

template <typename T, bool Contiguous>
ChannelReader<T, Contiguous> reader(const AudioPCMBuffer& source, std::uint32_t channel, std::uint32_t firstFrame) {
  const std::size_t stride = source.stride();
  return {source.channelData<T>(channel) + std::size_t{firstFrame} * stride, stride};
}

template <typename T, bool Contiguous>
void downmix(const AudioPCMBuffer& source, std::uint32_t firstFrame, std::size_t frames, float* destination) {
  const std::uint32_t channels = source.format().channelCount();
  const float scale = 1.0f / static_cast<float>(channels);
  const auto first = reader<T, Contiguous>(source, 0, firstFrame);
  if (channels == 2) {  // the common case in one pass; the same sum and scaling as below
    const auto second = reader<T, Contiguous>(source, 1, firstFrame);
    for (std::size_t i = 0; i < frames; ++i) destination[i] = (first[i] + second[i]) * scale;
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) destination[i] = first[i];
  for (std::uint32_t c = 1; c < channels; ++c) {
    const auto channel = reader<T, Contiguous>(source, c, firstFrame);
    for (std::size_t i = 0; i < frames; ++i) destination[i] += channel[i];
  }
  for (std::size_t i = 0; i < frames; ++i) destination[i] *= scale;
}

template <typename T, bool Contiguous>
void mapChannels(const AudioPCMBuffer& source, std::uint32_t firstFrame, std::size_t frames,
                 std::uint32_t outputChannels, float* destination) {
  const std::uint32_t inputChannels = source.format().channelCount();
  for (std::uint32_t c = 0; c < outputChannels; ++c) {
    const auto channel = reader<T, Contiguous>(source, std::min(c, inputChannels - 1), firstFrame);
    for (std::size_t i = 0; i < frames; ++i) destination[i * outputChannels + c] = channel[i];
  }
}

template <typename T, bool Contiguous>
void mixRun(const AudioPCMBuffer& source, std::uint32_t firstFrame, std::size_t frames,
            std::uint32_t outputChannels, float* destination) {
  if (outputChannels == 1 && source.format().channelCount() > 1) {
    downmix<T, Contiguous>(source, firstFrame, frames, destination);
  } else {
    mapChannels<T, Contiguous>(source, firstFrame, frames, outputChannels, destination);
  }
}

template <typename T>
void mix(const AudioPCMBuffer& source, std::uint32_t firstFrame, std::size_t frames, std::uint32_t outputChannels,
         float* destination) {
  if (source.stride() == 1) {
    mixRun<T, true>(source, firstFrame, frames, outputChannels, destination);
  } else {
    mixRun<T, false>(source, firstFrame, frames, outputChannels, destination);
  }
}

}  // namespace

namespace {

// One pass that converts and splits; stereo, the common case, gets a loop of its own so the
// compiler vectorises it.
template <typename T>
void split(const T* interleaved, std::size_t frames, std::uint32_t channels, AudioPCMBuffer& buffer,
           std::uint32_t firstFrame, float scale) {
  if (channels == 2) {
    float* left = buffer.floatChannelData(0) + firstFrame;
    float* right = buffer.floatChannelData(1) + firstFrame;
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] = static_cast<float>(interleaved[2 * i]) * scale;
      right[i] = static_cast<float>(interleaved[2 * i + 1]) * scale;
    }
    return;
  }
  for (std::uint32_t c = 0; c < channels; ++c) {
    float* plane = buffer.floatChannelData(c) + firstFrame;
    const T* from = interleaved + c;
    for (std::size_t i = 0; i < frames; ++i) plane[i] = static_cast<float>(from[i * channels]) * scale;
  }
}

}  // namespace

void deinterleave(const float* interleaved, std::size_t frames, std::uint32_t channels, AudioPCMBuffer& buffer,
                  std::uint32_t firstFrame) {
  if (channels == 1) {
    if (frames > 0) std::memcpy(buffer.floatChannelData(0) + firstFrame, interleaved, frames * sizeof(float));
    return;
  }
  split(interleaved, frames, channels, buffer, firstFrame, 1.0f);
}

void deinterleave(const std::int16_t* interleaved, std::size_t frames, std::uint32_t channels,
                  AudioPCMBuffer& buffer, std::uint32_t firstFrame) {
  split(interleaved, frames, channels, buffer, firstFrame, kInt16Scale);
}

void mixToInterleavedFloat(const AudioPCMBuffer& source, std::uint32_t firstFrame, std::size_t frames,
                           std::uint32_t outputChannels, float* destination) {
  switch (source.format().sampleType()) {
    case SampleType::float32: return mix<float>(source, firstFrame, frames, outputChannels, destination);
    case SampleType::float64: return mix<double>(source, firstFrame, frames, outputChannels, destination);
    case SampleType::int16: return mix<std::int16_t>(source, firstFrame, frames, outputChannels, destination);
    case SampleType::int32: return mix<std::int32_t>(source, firstFrame, frames, outputChannels, destination);
  }
}

}  // namespace platform::audio
