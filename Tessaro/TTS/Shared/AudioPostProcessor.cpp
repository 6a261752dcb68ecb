/*
 * Runs recursive filters over a sample buffer, overwriting it as they go. applyTtsPostProcessing
 * applies them in a fixed order, each reading what the one before left behind. Filter state lives
 * in local variables, so a signal split over several calls restarts the filters at each cut.
 */
#include "Tessaro/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>
#include <cstddef>

namespace tessaro::AudioPostProcessor {
namespace {

// 2 pi as the filters have always rounded it.
constexpr float twoPi = 6.283185f;

float timeConstant(float cutoffHz) { return 1.0f / (cutoffHz * twoPi); }

}  // namespace

float highPassAlpha(float sampleRate, float cutoffHz) {
  const float rc = timeConstant(cutoffHz);
  const float dt = 1.0f / sampleRate;
  // At 24000 Hz with an 80 Hz cutoff this is about 0.979; a lower cutoff brings it closer to 1.
  return rc / (dt + rc);
}

float lowPassAlpha(float sampleRate, float cutoffHz) {
  const float rc = timeConstant(cutoffHz);
  const float dt = 1.0f / sampleRate;
  // At 24000 Hz with a 10000 Hz cutoff this is about 0.72, the weight of the newest sample.
  return dt / (rc + dt);
}

ShelfCoefficients highShelf(float sampleRate, float cutoffHz, float reductionDb) {
  // The square root of the linear gain: -6 dB gives about 0.708, and its square 0.501 is the gain
  // at the top.
  const float a = std::pow(10.0f, reductionDb / 40.0f);
  const float w0 = cutoffHz * twoPi / sampleRate;
  const float alpha = std::sin(w0) / 1.414f;
  const float c = std::cos(w0);
  const float k = 2.0f * std::sqrt(a) * alpha;
  const float b0 = a * ((a + 1.0f) + (a - 1.0f) * c + k);
  const float b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c);
  const float b2 = a * ((a + 1.0f) + (a - 1.0f) * c - k);
  const float a0 = (a + 1.0f) - (a - 1.0f) * c + k;
  const float a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * c);
  const float a2 = (a + 1.0f) - (a - 1.0f) * c - k;
  // Scaling by a0 makes the leading feedback factor 1, so deEss needs no division per sample.
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2) return;
  const float alpha = highPassAlpha(sampleRate, cutoffHz);
  float y = 0.0f;
  float previous = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const float x = samples[i];
    // A constant input cancels out here, which is how an offset is removed.
    y = ((y + x) - previous) * alpha;
    samples[i] = y;
    // Keeps the unfiltered value, since samples[i] already holds the output.
    previous = x;
  }
}

void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
  if (samples.size() < 3) return;
  const ShelfCoefficients k = highShelf(sampleRate, cutoffHz, reductionDb);
  float z1 = 0.0f;
  float z2 = 0.0f;
  for (float& sample : samples) {
    const float x = sample;
    const float y = z1 + k.b0 * x;
    // z1 needs the z2 of the previous sample, so it must be updated first.
    z1 = z2 + (k.b1 * x - k.a1 * y);
    z2 = k.b2 * x - k.a2 * y;
    sample = y;
  }
}

void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2) return;
  const float alpha = lowPassAlpha(sampleRate, cutoffHz);
  const float keep = 1.0f - alpha;
  float y = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // The two weights sum to 1, so a steady signal keeps its level.
    y = y * keep + samples[i] * alpha;
    samples[i] = y;
  }
}

void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing) {
  removeRumble(samples, sampleRate, 80.0f);
  if (deEssAmount < 0.0f) deEss(samples, sampleRate, 6000.0f, deEssAmount);
  if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

}  // namespace tessaro::AudioPostProcessor
