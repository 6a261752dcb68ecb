#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::audio {

// The sample types a PCM buffer can hold ("common formats").
enum class SampleType { float32, float64, int16, int32 };

const char* toString(SampleType type);
std::size_t bytesPerSample(SampleType type);

// What a PCM stream looks like: sample type, rate, channel count and channel layout.
// Interleaved: the channels of one frame lie next to each other. Non-interleaved: each channel
// is a plane of its own. Immutable value.
class AudioFormat {
 public:
  // Most channels a format may carry (the most any supported file reader produces).
  static constexpr std::uint32_t kMaxChannels = 1024;

  // No value when the description is unusable: a rate that is not a finite number above 0, no
  // channels, or more than kMaxChannels.
  static std::optional<AudioFormat> make(SampleType type, double sampleRate, std::uint32_t channels,
                                         bool interleaved);

  SampleType sampleType() const { return type_; }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channels_; }
  bool isInterleaved() const { return interleaved_; }
  std::size_t bytesPerFrame() const { return bytesPerSample(type_) * channels_; }

  // For log lines and errors, e.g. "<2 ch, 48000.0 Hz, float32, non-interleaved>".
  std::string description() const;

  bool operator==(const AudioFormat&) const = default;

 private:
  AudioFormat(SampleType type, double sampleRate, std::uint32_t channels, bool interleaved)
      : type_(type), sampleRate_(sampleRate), channels_(channels), interleaved_(interleaved) {}

  SampleType type_;
  double sampleRate_;
  std::uint32_t channels_;
  bool interleaved_;
};

}  // namespace platform::audio
