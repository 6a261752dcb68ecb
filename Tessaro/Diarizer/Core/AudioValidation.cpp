/*
 * Judges audio by its length and RMS level, and an embedding by finiteness and norm; both checks
 * share one single-precision sum of squares and keep no state.
 */
#include "Tessaro/Diarizer/Core/AudioValidation.hpp"

#include <algorithm>
#include <cmath>

namespace tessaro {
namespace {

float sumOfSquares(std::span<const float> values) {
  float sum = 0;
  for (const float value : values) sum += value * value;
  return sum;
}

}  // namespace

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
  AudioValidationResult result;
  result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
  const float energy = samples.empty() ? 0.0f : std::sqrt(sumOfSquares(samples) / static_cast<float>(samples.size()));
  // The tests are independent: an empty span collects all three issues, while 8000 loud samples
  // give 0.5 s and only this one.
  if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
  if (samples.empty()) result.issues.emplace_back("No audio data");
  if (energy < 0.01f) result.issues.emplace_back("Audio too quiet or silent");
  result.isValid = !(energy < 0.01f) && result.issues.empty();
  return result;
}

bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) {
  if (embedding.empty()) return false;
  // Must come before the norm: an infinity would give an infinite norm, which passes the 0.1 test.
  if (std::any_of(embedding.begin(), embedding.end(), [](float value) { return !std::isfinite(value); })) return false;
  return std::sqrt(sumOfSquares(embedding)) > 0.1f;
}

}  // namespace tessaro
