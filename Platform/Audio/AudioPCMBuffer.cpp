#include "Platform/Audio/AudioPCMBuffer.hpp"

#include <new>
#include <stdexcept>
#include <string>

namespace platform::audio {

std::optional<AudioPCMBuffer> AudioPCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  const std::size_t bytes = std::size_t{frameCapacity} * format.bytesPerFrame();
  if (bytes > kMaxBytes) return std::nullopt;
  // Left uninitialised on purpose: a buffer sized from a file's stated length only touches the
  // pages that decoding actually fills. At least one byte, so channel pointers exist even for
  // an empty buffer.
  std::unique_ptr<std::byte[]> storage(new (std::nothrow) std::byte[bytes == 0 ? 1 : bytes]);
  if (!storage) return std::nullopt;
  return AudioPCMBuffer(format, frameCapacity, std::move(storage));
}

void AudioPCMBuffer::setFrameLength(std::uint32_t frames) {
  if (frames > capacity_) {
    throw std::out_of_range("frame length " + std::to_string(frames) + " exceeds the buffer's capacity of " +
                            std::to_string(capacity_) + " frames");
  }
  length_ = frames;
}

std::size_t AudioPCMBuffer::channelOffset(std::uint32_t channel) const {
  return format_.isInterleaved() ? channel : std::size_t{channel} * capacity_;
}

}  // namespace platform::audio
