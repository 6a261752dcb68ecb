/*
 * Turns PCM audio of the supported sample types, planar or interleaved, into interleaved float
 * with a chosen channel count, and splits interleaved frames into float planes. On the mixing path
 * a buffer or raw run is described as a ChannelSet, the sample type and then the stride are fixed
 * as template arguments, and the loops read through ChannelReader, which scales integers. A mono
 * result from several channels is averaged; other cases map channel to channel. The splitting path
 * writes straight into the buffer's planes. Nothing is kept between calls, and callers supply
 * destinations that are large enough.
 */
#include "Platform/Audio/ChannelMixing.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace platform::audio {

namespace {

// Integer PCM is scaled by its full-scale value, so the most negative code maps to -1.
constexpr float kInt16Scale = 1.0f / 32768.0f;
// Kept in double because a 32-bit sample has more significant bits than a float holds.
constexpr double kInt32Scale = 1.0 / 2147483648.0;

// One input channel as a run of samples of type T, read as float. Strides known when compiling
// (1: planes of a non-interleaved buffer or mono; 2: interleaved stereo) get their own
// instantiations so the loops over them vectorise; 0 means a stride given at run time.
template <typename T, std::size_t FixedStride>
struct ChannelReader {
  const T* data;
  std::size_t stride;
  float operator[](std::size_t frame) const {
    // FixedStride is a compile-time constant, so the choice costs nothing in the loop; `stride` is
    // read only when it is 0.
    const T value = data[frame * (FixedStride == 0 ? stride : FixedStride)];
    if constexpr (std::is_same_v<T, std::int16_t>) {
      return static_cast<float>(value) * kInt16Scale;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      // Each int32 and its product with a power of two are exact in double, so rounding happens
      // once, in the cast to float.
      return static_cast<float>(static_cast<double>(value) * kInt32Scale);
    } else {
      return static_cast<float>(value);
    }
  }
};

// Where the input channels lie: channel c starts `channelStep` samples after channel 0, and
// its frames are `stride` samples apart (planes: capacity and 1; interleaved: 1 and the count).
template <typename T>
struct ChannelSet {
  const T* first;
  std::size_t channelStep;
  std::size_t stride;
  std::uint32_t count;
  template <std::size_t FixedStride>
  ChannelReader<T, FixedStride> channel(std::uint32_t c) const {
    return {first + std::size_t{c} * channelStep, stride};
  }
};

// Averages all channels into one. Two channels of 0.5 and 0.25 give (0.5 + 0.25) * 0.5 = 0.375.
// Needs at least one channel, or the scale would be a division by zero; mixRun calls it only with
// two or more.
template <typename T, std::size_t FixedStride>
void downmix(const ChannelSet<T>& source, std::size_t frames, float* destination) {
  const float scale = 1.0f / static_cast<float>(source.count);
  const auto first = source.template channel<FixedStride>(0);
  if (source.count == 2) {  // the common case in one pass; the same sum and scaling as below
    const auto second = source.template channel<FixedStride>(1);
    for (std::size_t i = 0; i < frames; ++i) destination[i] = (first[i] + second[i]) * scale;
    return;
  }
  // The first channel is assigned, not added, so the destination may hold anything beforehand.
  for (std::size_t i = 0; i < frames; ++i) destination[i] = first[i];
  // Going channel by channel keeps each inner loop on one input stride. The order of the additions
  // matters for float rounding, so changing it can change the result.
  for (std::uint32_t c = 1; c < source.count; ++c) {
    const auto channel = source.template channel<FixedStride>(c);
    for (std::size_t i = 0; i < frames; ++i) destination[i] += channel[i];
  }
  for (std::size_t i = 0; i < frames; ++i) destination[i] *= scale;
}

// Writes one output channel at a time into its interleaved slots. With 2 inputs and 4 outputs the
// sources are 0, 1, 1, 1; with 6 inputs and 2 outputs they are 0 and 1, and the rest are dropped.
// The count must not be 0, because `count - 1` is unsigned and would wrap.
template <typename T, std::size_t FixedStride>
void mapChannels(const ChannelSet<T>& source, std::size_t frames, std::uint32_t outputChannels, float* destination) {
  for (std::uint32_t c = 0; c < outputChannels; ++c) {
    const auto channel = source.template channel<FixedStride>(std::min(c, source.count - 1));
    for (std::size_t i = 0; i < frames; ++i) destination[i * outputChannels + c] = channel[i];
  }
}

template <typename T, std::size_t FixedStride>
void mixRun(const ChannelSet<T>& source, std::size_t frames, std::uint32_t outputChannels, float* destination) {
  // Mono to mono goes to mapChannels, where it is a plain converting copy with no sum or scaling.
  if (outputChannels == 1 && source.count > 1) {
    downmix<T, FixedStride>(source, frames, destination);
  } else {
    mapChannels<T, FixedStride>(source, frames, outputChannels, destination);
  }
}

template <typename T>
void mix(const ChannelSet<T>& source, std::size_t frames, std::uint32_t outputChannels, float* destination) {
  // Turns the run-time stride into a template argument. Strides above 2, such as interleaved audio
  // of six channels, take the 0 instantiation and use the stored stride.
  switch (source.stride) {
    case 1: return mixRun<T, 1>(source, frames, outputChannels, destination);
    case 2: return mixRun<T, 2>(source, frames, outputChannels, destination);
    default: return mixRun<T, 0>(source, frames, outputChannels, destination);
  }
}

template <typename T>
void mixBuffer(const AudioPCMBuffer& source, std::uint32_t firstFrame, std::size_t frames, std::uint32_t outputChannels,
               float* destination) {
  const std::uint32_t channels = source.format().channelCount();
  const T* first = source.channelData<T>(0);
  // The distance between channels 0 and 1 describes either layout, so no layout test is needed: a
  // planar buffer with room for 4096 frames gives step 4096 and stride 1, interleaved stereo gives
  // 1 and 2. Mono has no channel 1 to ask for, and its step is multiplied only by channel 0.
  const std::size_t step = channels > 1 ? static_cast<std::size_t>(source.channelData<T>(1) - first) : 0;
  const std::size_t stride = source.stride();
  mix<T>({first + std::size_t{firstFrame} * stride, step, stride, channels}, frames, outputChannels, destination);
}

template <typename T>
void mixInterleaved(const T* interleaved, std::size_t frames, std::uint32_t channels, std::uint32_t outputChannels,
                    float* destination) {
  // Neighbouring channels are one sample apart and frames `channels` samples apart.
  mix<T>({interleaved, 1, channels, channels}, frames, outputChannels, destination);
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
    // Starts at channel c of the first frame and then skips whole frames: with 3 channels, c = 1
    // reads samples 1, 4, 7.
    const T* from = interleaved + c;
    for (std::size_t i = 0; i < frames; ++i) plane[i] = static_cast<float>(from[i * channels]) * scale;
  }
}

}  // namespace

void deinterleave(const float* interleaved, std::size_t frames, std::uint32_t channels, AudioPCMBuffer& buffer,
                  std::uint32_t firstFrame) {
  if (channels == 1) {
    // Mono is already a plane, so it is copied as it is. The test keeps memcpy from getting a null
    // pointer for an empty run, which is undefined even for zero bytes.
    if (frames > 0) std::memcpy(buffer.floatChannelData(0) + firstFrame, interleaved, frames * sizeof(float));
    return;
  }
  // A scale of 1 leaves the float values unchanged.
  split(interleaved, frames, channels, buffer, firstFrame, 1.0f);
}

void deinterleave(const std::int16_t* interleaved, std::size_t frames, std::uint32_t channels,
                  AudioPCMBuffer& buffer, std::uint32_t firstFrame) {
  // -32768 becomes -1 and 16384 becomes 0.5.
  split(interleaved, frames, channels, buffer, firstFrame, kInt16Scale);
}

void mixToInterleavedFloat(const AudioPCMBuffer& source, std::uint32_t firstFrame, std::size_t frames,
                           std::uint32_t outputChannels, float* destination) {
  // The template argument has to match the stored sample type, since it decides both how the bytes
  // are read and how they are scaled.
  switch (source.format().sampleType()) {
    case SampleType::float32: return mixBuffer<float>(source, firstFrame, frames, outputChannels, destination);
    case SampleType::float64: return mixBuffer<double>(source, firstFrame, frames, outputChannels, destination);
    case SampleType::int16: return mixBuffer<std::int16_t>(source, firstFrame, frames, outputChannels, destination);
    case SampleType::int32: return mixBuffer<std::int32_t>(source, firstFrame, frames, outputChannels, destination);
  }
}

void mixToInterleavedFloat(const float* interleaved, std::size_t frames, std::uint32_t channels,
                           std::uint32_t outputChannels, float* destination) {
  mixInterleaved(interleaved, frames, channels, outputChannels, destination);
}

void mixToInterleavedFloat(const std::int16_t* interleaved, std::size_t frames, std::uint32_t channels,
                           std::uint32_t outputChannels, float* destination) {
  mixInterleaved(interleaved, frames, channels, outputChannels, destination);
}

}  // namespace platform::audio
