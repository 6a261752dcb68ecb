#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "Platform/Audio/AudioFormat.hpp"

namespace platform::audio {

// A block of PCM audio in one format: room for `frameCapacity` frames, of which the first
// `frameLength` are valid. Non-interleaved buffers keep one plane per channel; interleaved ones
// keep frames one after another. Samples beyond `frameLength` are unspecified.
// Movable, not copyable (a buffer may hold a whole recording). Not safe for concurrent writers.
class AudioPCMBuffer {
 public:
  // Largest storage one buffer may take, so that a length read from a hostile file cannot make
  // the process reserve unbounded memory (4 GiB: about three hours of 48 kHz stereo float).
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 32;

  // No value when capacity × bytes per frame exceeds kMaxBytes or the memory cannot be had.
  static std::optional<AudioPCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  AudioPCMBuffer(AudioPCMBuffer&&) noexcept = default;
  AudioPCMBuffer& operator=(AudioPCMBuffer&&) noexcept = default;

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return capacity_; }
  std::uint32_t frameLength() const { return length_; }
  // Throws std::out_of_range when `frames` exceeds the capacity.
  void setFrameLength(std::uint32_t frames);

  // Distance, in samples, between consecutive frames of one channel: 1 when non-interleaved,
  // the channel count when interleaved.
  std::size_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

  // Pointer to the first sample of `channel`, walking with stride(); nullptr when the buffer's
  // sample type is not T or the channel does not exist.
  template <typename T>
  T* channelData(std::uint32_t channel);
  template <typename T>
  const T* channelData(std::uint32_t channel) const;

  float* floatChannelData(std::uint32_t channel) { return channelData<float>(channel); }
  const float* floatChannelData(std::uint32_t channel) const { return channelData<float>(channel); }

  // The raw storage: non-interleaved, channel c starts at c × capacity samples.
  std::byte* bytes() { return storage_.get(); }
  const std::byte* bytes() const { return storage_.get(); }

 private:
  AudioPCMBuffer(const AudioFormat& format, std::uint32_t capacity, std::unique_ptr<std::byte[]> storage)
      : format_(format), capacity_(capacity), storage_(std::move(storage)) {}

  template <typename T>
  static constexpr bool holds(SampleType type) {
    if constexpr (std::is_same_v<T, float>) return type == SampleType::float32;
    if constexpr (std::is_same_v<T, double>) return type == SampleType::float64;
    if constexpr (std::is_same_v<T, std::int16_t>) return type == SampleType::int16;
    if constexpr (std::is_same_v<T, std::int32_t>) return type == SampleType::int32;
    return false;
  }
  std::size_t channelOffset(std::uint32_t channel) const;

  AudioFormat format_;
  std::uint32_t capacity_;
  std::uint32_t length_ = 0;
  std::unique_ptr<std::byte[]> storage_;
};

template <typename T>
T* AudioPCMBuffer::channelData(std::uint32_t channel) {
  return const_cast<T*>(static_cast<const AudioPCMBuffer&>(*this).channelData<T>(channel));
}

template <typename T>
const T* AudioPCMBuffer::channelData(std::uint32_t channel) const {
  if (!holds<T>(format_.sampleType()) || channel >= format_.channelCount() || !storage_) return nullptr;
  return reinterpret_cast<const T*>(storage_.get()) + channelOffset(channel);
}

}  // namespace platform::audio
