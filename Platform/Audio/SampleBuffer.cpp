/*
 * Builds sample buffers from float frames and copies ranges of their frames into PCM buffers,
 * checking format, range and sizes before any byte is written.
 */
#include "Platform/Audio/SampleBuffer.hpp"

#include <cstring>

namespace platform::audio {

// The sample type and layout given are overridden to match the data. A channel count of 0 is
// divided as 1 but stays 0 in the description. An incomplete last frame is not counted: 7 samples
// in stereo make 3 frames.
SampleBuffer SampleBuffer::fromInterleavedFloats(const StreamDescription& description,
                                                 const std::vector<float>& samples) {
  StreamDescription interleaved = description;
  interleaved.sampleType = SampleType::float32;
  interleaved.interleaved = true;
  const std::uint32_t channels = description.channelsPerFrame == 0 ? 1 : description.channelsPerFrame;
  std::vector<std::byte> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return SampleBuffer(interleaved, static_cast<std::uint32_t>(samples.size() / channels), std::move(bytes));
}

std::int32_t SampleBuffer::copyPCMData(std::uint32_t firstFrame, std::uint32_t frames,
                                       AudioPCMBuffer& destination) const {
  if (!description_) return kErrorNoFormat;
  const auto format = description_->format();
  if (!format || destination.format() != *format) return kErrorFormatMismatch;
  // Added in 64 bits, so a large firstFrame cannot wrap round and pass the check.
  if (std::uint64_t{firstFrame} + frames > numSamples_) return kErrorInvalidRange;
  if (frames > destination.frameCapacity()) return kErrorDestinationTooSmall;
  const std::size_t sampleBytes = bytesPerSample(format->sampleType());
  // The whole block must be present, even when only a few frames are wanted.
  if (data_.size() < std::size_t{numSamples_} * format->bytesPerFrame()) return kErrorDataTooShort;
  if (frames == 0) return kNoError;
  if (format->isInterleaved()) {
    const std::size_t frameBytes = format->bytesPerFrame();
    std::memcpy(destination.bytes(), data_.data() + std::size_t{firstFrame} * frameBytes, frames * frameBytes);
    return kNoError;
  }
  for (std::uint32_t c = 0; c < format->channelCount(); ++c) {
    // Planes are numSamples_ apart here but frameCapacity apart in the destination: for float, 480
    // samples and a capacity of 1024, plane 1 starts at byte 1920 here and 4096 there.
    const std::byte* plane = data_.data() + std::size_t{c} * numSamples_ * sampleBytes;
    std::byte* target = destination.bytes() + std::size_t{c} * destination.frameCapacity() * sampleBytes;
    std::memcpy(target, plane + std::size_t{firstFrame} * sampleBytes, std::size_t{frames} * sampleBytes);
  }
  return kNoError;
}

}  // namespace platform::audio
