#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/Runtime/Error.hpp"

namespace tessaro {

enum class AudioWAVErrorCase { sampleRateOutOfRange, tooManySamples };

// Inputs the 16-bit WAV header cannot describe.
class AudioWAVError : public platform::CaseError<AudioWAVErrorCase> {
 public:
  using CaseError::CaseError;
};

// The package's WAV encoder.
namespace AudioWAV {

// The bytes of a 16-bit mono PCM WAV file of `samples`, peak-normalised so the loudest sample is
// ±1 (all-zero audio is written as it is). Samples that are not finite numbers are written as 0.
// Throws AudioWAVError for a sample rate outside [0, 2^31) Hz, so the byte rate fits its field,
// or more than (2^32 − 1 − 36) ÷ 2 samples, so the RIFF size fits its field.
std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate);

}  // namespace AudioWAV

}  // namespace tessaro
