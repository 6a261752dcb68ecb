#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// The 128-band log-mel spectrogram the Qwen3 audio encoder expects: a 400-sample periodic Hann
// window every 160 samples, a 201-bin power spectrum from precomputed transform tables (400 is
// not a power of two), an area-normalised HTK mel filterbank over 0...8000 Hz, log10, a floor 8
// below the whole spectrogram's maximum and (x + 4) / 4. All arithmetic is 32-bit.
//
// compute() writes the instance's scratch buffers: one call at a time (its owner serialises).
class WhisperMelSpectrogram {
 public:
  WhisperMelSpectrogram();

  // 128 rows (band 0 lowest) of T = floor(N / 160) values; empty when N < 160. Frame t starts
  // at sample 160 t with no padding; samples past the end count as zero.
  std::vector<std::vector<float>> compute(const std::vector<float>& audio);

  // w[i] = (1 - cos(i * 6.283185 / length)) / 2: divisor `length`, not length - 1.
  static std::vector<float> createPeriodicHannWindow(std::int64_t length);
  // nMels x (nFFT / 2 + 1) weights, row-major (band m, bin k at m * bins + k).
  static std::vector<float> createMelFilterbank(std::int64_t nFFT, std::int64_t nMels, std::int64_t sampleRate,
                                                float fMin, float fMax);

  const std::int64_t nFFT = 400;
  const std::int64_t hopLength = 160;
  const std::int64_t nMels = 128;
  const std::int64_t sampleRate = 16000;
  static constexpr std::int64_t bins = 201;  // nFFT / 2 + 1

  const std::vector<float>& hannWindow() const noexcept { return hannWindow_; }
  const std::vector<float>& melFilterbankFlat() const noexcept { return melFilterbankFlat_; }
  // bins x nFFT, row-major (bin k, sample n at k * 400 + n); the sine table carries the minus
  // sign of the forward transform.
  const std::vector<float>& dftCos() const noexcept { return dftCos_; }
  const std::vector<float>& dftSin() const noexcept { return dftSin_; }

  // Frames transformed per matrix product: large enough for BLAS to run at speed, small
  // enough that the scratch stays in cache and does not grow with the recording.
  static constexpr std::int64_t framesPerBlock = 256;

 private:
  // Writes the mel energies of frames [first, first + count) into columns of `energies`
  // (128 x totalFrames, band-major).
  void computeBlock(const std::vector<float>& audio, std::int64_t first, std::int64_t count, float* energies,
                    std::int64_t totalFrames);

  std::vector<float> hannWindow_;
  std::vector<float> melFilterbankFlat_;
  std::vector<float> dftCos_;
  std::vector<float> dftSin_;
  // Scratch, framesPerBlock frames at a time.
  std::vector<float> windowedFrame_;  // frames x 400
  std::vector<float> realPart_;       // frames x 201
  std::vector<float> imagPart_;       // frames x 201
  std::vector<float> powerSpec_;      // frames x 201
};

}  // namespace tessaro
