#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Audio/SampleBuffer.hpp"
#include "Platform/Runtime/Error.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

enum class AudioConverterErrorCase {
  conversionFailed,
  sampleBufferCopyFailed,
  failedToCreateConverter,
  failedToCreateBuffer,
  sampleBufferFormatMissing,
  failedToCreateSourceFormat,
};

class AudioConverterError : public platform::CaseError<AudioConverterErrorCase> {
 public:
  // The cases without payload.
  explicit AudioConverterError(AudioConverterErrorCase kind);
  // "Audio conversion failed: " + the underlying error's description, or "Unknown error".
  static AudioConverterError conversionFailed(std::optional<std::string> underlying);
  // "Failed to copy samples from CMSampleBuffer (status: <status>)".
  static AudioConverterError sampleBufferCopyFailed(std::int32_t status);

  const std::optional<std::string>& underlying() const { return underlying_; }
  std::int32_t status() const { return status_; }

 private:
  AudioConverterError(AudioConverterErrorCase kind, const std::string& description);
  std::optional<std::string> underlying_;
  std::int32_t status_ = 0;
};

// Turns audio from any PCM buffer, audio file, float array or capture sample buffer into the
// first channel of the target format as 32-bit floats (16 kHz mono by default). Buffers with one
// or two channels go through the platform converter (libsoxr, high quality; two channels are
// averaged to mono); three or more channels are averaged and interpolated linearly.
// Immutable: one converter may serve several threads at once, each call works on its own objects.
class AudioConverter {
 public:
  // 32-bit float, 16000 Hz, 1 channel, non-interleaved.
  static platform::audio::AudioFormat standardTargetFormat();

  // An absent target format selects the standard one. With `debug`, every conversion writes one
  // debug log entry.
  explicit AudioConverter(std::optional<platform::audio::AudioFormat> targetFormat = std::nullopt,
                          bool debug = false);

  const platform::audio::AudioFormat& targetFormat() const { return targetFormat_; }

  // Failures: AudioConverterError.
  std::vector<float> resampleBuffer(const platform::audio::AudioPCMBuffer& buffer) const;
  // Reads the whole file and converts it; errors of opening or reading it are
  // platform::audio::AudioFileError, passed on unchanged. Takes a path or a path string.
  std::vector<float> resampleAudioFile(const std::filesystem::path& file) const;
  // Mono samples at `sampleRate` Hz to the target rate; empty stays empty, the target rate
  // returns the samples unchanged.
  std::vector<float> resample(std::span<const float> samples, double sampleRate) const;
  std::vector<float> resampleSampleBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;
  // A buffer in the sample buffer's own format holding a copy of its frames.
  platform::audio::AudioPCMBuffer extractAVAudioPCMBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;

 private:
  bool isTargetFormat(const platform::audio::AudioFormat& format) const;
  static std::vector<float> extractFloatArray(const platform::audio::AudioPCMBuffer& buffer);
  std::vector<float> convertBuffer(const platform::audio::AudioPCMBuffer& buffer,
                                   const platform::audio::AudioFormat& format) const;
  std::vector<float> linearResample(const platform::audio::AudioPCMBuffer& buffer,
                                    const platform::audio::AudioFormat& format) const;
  std::vector<float> resampleWithAVAudio(std::span<const float> samples, double sourceRate, double targetRate) const;

  AppLogger logger_;
  platform::audio::AudioFormat targetFormat_;
  bool debug_;
};

}  // namespace tessaro
