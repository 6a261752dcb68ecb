#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Audio/AudioPCMBuffer.hpp"

namespace platform::audio {

// The stream description a capture sample buffer carries. Unlike AudioFormat it is taken as
// delivered, so it may be unusable (no channels, a rate of 0); turning it into an AudioFormat
// is where that is found out.
struct StreamDescription {
  double sampleRate = 0;
  SampleType sampleType = SampleType::float32;
  std::uint32_t channelsPerFrame = 0;
  bool interleaved = true;

  std::optional<AudioFormat> format() const {
    return AudioFormat::make(sampleType, sampleRate, channelsPerFrame, interleaved);
  }
  bool operator==(const StreamDescription&) const = default;
};

// A block of captured audio as a capture session hands it over: an optional stream description
// (a broken source may deliver none), a number of frames and the sample bytes. Interleaved
// audio is frames one after another; non-interleaved audio is one plane per channel, each
// `numSamples` samples long, one after another. Immutable after construction.
class SampleBuffer {
 public:
  // Status codes of copyPCMData.
  static constexpr std::int32_t kNoError = 0;
  static constexpr std::int32_t kErrorInvalidRange = -12701;      // frames outside the block
  static constexpr std::int32_t kErrorFormatMismatch = -12702;    // destination in another format
  static constexpr std::int32_t kErrorDestinationTooSmall = -12703;
  static constexpr std::int32_t kErrorDataTooShort = -12704;      // fewer bytes than the frames need
  static constexpr std::int32_t kErrorNoFormat = -12705;

  SampleBuffer(std::optional<StreamDescription> description, std::uint32_t numSamples, std::vector<std::byte> data)
      : description_(description), numSamples_(numSamples), data_(std::move(data)) {}

  // Interleaved 32-bit float frames in a described format (what capture sessions deliver most).
  static SampleBuffer fromInterleavedFloats(const StreamDescription& description, const std::vector<float>& samples);

  const std::optional<StreamDescription>& formatDescription() const { return description_; }
  std::uint32_t numSamples() const { return numSamples_; }
  const std::vector<std::byte>& data() const { return data_; }

  // Copies frames [firstFrame, firstFrame + frames) to the destination's frames from 0 on. The
  // destination must be in the described format with room for them; its frame length is left
  // as it is. Returns kNoError or one of the negative statuses above; copies nothing then.
  std::int32_t copyPCMData(std::uint32_t firstFrame, std::uint32_t frames, AudioPCMBuffer& destination) const;

 private:
  std::optional<StreamDescription> description_;
  std::uint32_t numSamples_;
  std::vector<std::byte> data_;
};

}  // namespace platform::audio
