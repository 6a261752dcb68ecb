#pragma once

#include <span>

// Clean-up filters for synthesized speech, in place on 32-bit float samples, all arithmetic in
// float32: a first-order high-pass against rumble, a high-shelf cut against sibilance and a
// first-order low-pass that softens the top. Every call starts the filters from rest; nothing
// is remembered between calls. None fails.
namespace tessaro::AudioPostProcessor {

// The 80 Hz high-pass always; the 6000 Hz shelf with gain `deEssAmount` dB only when it is below
// 0 (0, positive and NaN skip it); the 10 kHz low-pass only with `smoothing`.
void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);

// First-order RC high-pass. Fewer than 2 samples are left alone; the first sample keeps its
// value while the filter's output starts from 0.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);

// High-shelf biquad (cookbook coefficients, Q 0.707) with gain `reductionDb` towards half the
// sample rate and 0 dB at 0 Hz, run in transposed direct form II. Fewer than 3 samples are
// left alone.
void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);

// First-order RC low-pass (exponential smoothing) from the first sample. Fewer than 2 samples
// are left alone.
void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);

// The shelf's coefficients after division by a0, for tests and the benchmark.
struct ShelfCoefficients {
  float b0, b1, b2, a1, a2;
};
ShelfCoefficients highShelf(float sampleRate, float cutoffHz, float reductionDb);
// The high-pass's alpha: rc / (dt + rc).
float highPassAlpha(float sampleRate, float cutoffHz);
// The low-pass's alpha: dt / (rc + dt).
float lowPassAlpha(float sampleRate, float cutoffHz);

}  // namespace tessaro::AudioPostProcessor
