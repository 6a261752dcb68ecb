#pragma once

#include <span>
#include <vector>

#include "Tessaro/Diarizer/Core/AudioValidationResult.hpp"

namespace tessaro {

// The online diarizer's stateless checks of audio and of speaker embeddings.
struct AudioValidation {
  // Length at 16 kHz (whatever the real rate) and, in this order, "Audio too short (minimum 1
  // second)" under one second, "No audio data" when empty, "Audio too quiet or silent" under an
  // RMS of 0.01 (summed in single precision; 0 for no samples).
  static AudioValidationResult validateAudio(std::span<const float> samples);
  // False for an empty embedding or one holding an infinity or NaN; otherwise whether its
  // Euclidean norm (single precision) is above 0.1.
  static bool validateEmbedding(const std::vector<float>& embedding);
};

}  // namespace tessaro
