/*
 * Checks, sizes and describes PCM formats. The constructor is private, so new formats go through
 * make, and code using one can rely on a finite positive rate and 1 to kMaxChannels channels.
 */
#include "Platform/Audio/AudioFormat.hpp"

#include <cmath>
#include <cstdio>

namespace platform::audio {

const char* toString(SampleType type) {
  switch (type) {
    case SampleType::float32: return "float32";
    case SampleType::float64: return "float64";
    case SampleType::int16: return "int16";
    case SampleType::int32: return "int32";
  }
  // Reached only by a value outside the enum; without a default case, compilers can warn about an
  // unhandled type.
  return "unknown";
}

std::size_t bytesPerSample(SampleType type) {
  switch (type) {
    case SampleType::float32: return 4;
    case SampleType::float64: return 8;
    case SampleType::int16: return 2;
    case SampleType::int32: return 4;
  }
  return 0;
}

std::optional<AudioFormat> AudioFormat::make(SampleType type, double sampleRate, std::uint32_t channels,
                                             bool interleaved) {
  if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
  if (channels == 0 || channels > kMaxChannels) return std::nullopt;
  return AudioFormat(type, sampleRate, channels, interleaved);
}

std::string AudioFormat::description() const {
  char rate[64];
  // Rounds to one decimal, so 44100 prints as 44100.0. An extremely large rate is cut to fit the
  // array.
  std::snprintf(rate, sizeof rate, "%.1f", sampleRate_);
  std::string text = "<";
  text += std::to_string(channels_);
  text += " ch, ";
  text += rate;
  text += " Hz, ";
  text += toString(type_);
  text += interleaved_ ? ", interleaved>" : ", non-interleaved>";
  return text;
}

}  // namespace platform::audio
