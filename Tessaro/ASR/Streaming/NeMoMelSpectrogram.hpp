#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/DSP/RealFFT.hpp"

namespace tessaro {

// 128-band log-mel features of 16 kHz mono samples, the input recipe of the package's streaming
// acoustic models: 512-point transform, 400-sample symmetric Hann window every 160 samples,
// preemphasis 0.97, Slaney mel bands (area-normalised) from 0 to 8000 Hz, natural logarithm of
// the energy plus 2^-24, no normalisation. All arithmetic is 32-bit.
//
// computeFlat and computeFlatTransposed write the instance's scratch buffers: one call at a time
// (the owner serialises). compute, getFilterbank and getHannWindow only read what the
// constructor built and may run at any time.
class NeMoMelSpectrogram {
 public:
  struct FlatResult {
    std::vector<float> mel;
    std::int64_t melLength = 0;
    std::int64_t numFrames = 0;
  };
  struct Result {
    std::vector<std::vector<std::vector<float>>> mel;  // [1][128][T]
    std::int64_t melLength = 0;
  };

  NeMoMelSpectrogram();
  ~NeMoMelSpectrogram();
  NeMoMelSpectrogram(const NeMoMelSpectrogram&) = delete;
  NeMoMelSpectrogram& operator=(const NeMoMelSpectrogram&) = delete;

  // Streaming variant, band-major (band m of frame t at m * T + t), T = (N + 112) / 160 + 1.
  // `lastAudioSample` precedes audio[0] in the caller's stream and only enters the preemphasis
  // of the first sample. An empty input gives one frame of ln(2^-24), reading no sample.
  FlatResult computeFlat(const std::vector<float>& audio, float lastAudioSample);
  // The same features frame-major (band m of frame t at t * 128 + m) with T = N / 160 frames;
  // fewer than 160 samples give 128 zeros, melLength 0 and numFrames 1.
  FlatResult computeFlatTransposed(const std::vector<float>& audio, float lastAudioSample);
  // Unpadded variant without preemphasis: T = trunc((N - 400) / 160) + 1 frames, window at the
  // start of each 512-value frame, ln(max(e, 1e-10)); empty when N <= 240.
  Result compute(const std::vector<float>& audio) const;

  std::vector<std::vector<float>> getFilterbank() const { return melFilterbank_; }
  std::vector<float> getHannWindow() const { return hannWindow_; }

  // w[i] = (1 - cos(i * 6.283185 / D)) / 2 with D = length - 1 (symmetric) or length (periodic).
  static std::vector<float> createHannWindow(std::int64_t length, bool periodic);
  // nMels rows of nFFT / 2 + 1 weights: triangles between mel-spaced points (Slaney scale),
  // scaled to area 2 / (upper - lower).
  static std::vector<std::vector<float>> createMelFilterbank(std::int64_t nFFT, std::int64_t nMels,
                                                             std::int64_t sampleRate, float fMin, float fMax);

  const std::int64_t sampleRate = 16000;
  const std::int64_t nFFT = 512;
  const std::int64_t hopLength = 160;
  const std::int64_t winLength = 400;
  const std::int64_t nMels = 128;
  const float fMin = 0.0f;
  const float fMax = 8000.0f;
  const float preemph = 0.97f;
  const float logZeroGuard = 5.9604645e-8f;  // 2^-24

 private:
  static constexpr std::int64_t bins = 257;  // nFFT / 2 + 1
  // The window sits in the middle of each 512-value frame.
  static constexpr std::int64_t windowOffset = 56;  // (nFFT - winLength) / 2

  // Fills powerSpectra_ with `frames` rows of 257 powers over the preemphasised, padded audio.
  void padAndTransform(const std::vector<float>& audio, float lastAudioSample, std::int64_t frames);

  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<float> melFilterbankFlat_;  // 128 x 257, row-major: the matrix of the filterbank product
  // Absent when the plan could not be made: then no transform runs and every power stays 0.
  std::unique_ptr<platform::dsp::RealFFT> fftSetup_;
  // Scratch reused by every flat call; the two growing ones keep their largest size, so a
  // stream of equal chunks allocates them once.
  std::vector<float> frame_;         // 512: one windowed frame
  std::vector<float> padded_;        // N + 512: preemphasised audio at offset 256
  std::vector<float> powerSpectra_;  // T x 257
};

}  // namespace tessaro
