/*
 * Turns audio samples into a log-scaled mel spectrogram, indexed by band and then frame. The
 * constructor prepares the window, the filterbank and the Fourier tables once; compute then feeds
 * frames to computeBlock in blocks, and takes logarithms and normalises only when all energies are
 * known. The blocks share scratch buffers held as members, so two compute calls on one instance
 * must not overlap.
 */
#include "Tessaro/ASR/Qwen3/WhisperMelSpectrogram.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessaro {

namespace {

// One unit in the last place below 2 pi, and -2 pi / 400, as 32-bit values.
constexpr float whisperTwoPi = 6.283185f;
// The step fixes the transform length at 400, so nFFT has to agree with it or the tables describe
// other frequencies.
constexpr float angleStep = -0.015707964f;

// 0 Hz maps to 0 mel and 700 Hz to 2595 x log10(2), about 781.2 mel; whisperMelToHertz inverts
// this, so 781.2 mel gives about 700 Hz again.
float whisperHertzToMel(float hertz) { return 2595.0f * std::log10(1.0f + hertz / 700.0f); }
float whisperMelToHertz(float mel) { return (std::pow(10.0f, mel / 2595.0f) - 1.0f) * 700.0f; }

}  // namespace

// The scratch buffers are sized for a full block, so computeBlock never allocates. The filterbank
// has nFFT / 2 + 1 columns, and bins must equal that for the matrix products to line up.
WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(createPeriodicHannWindow(nFFT)),
      melFilterbankFlat_(createMelFilterbank(nFFT, nMels, sampleRate, 0.0f, 8000.0f)),
      dftCos_(static_cast<std::size_t>(bins * nFFT)),
      dftSin_(static_cast<std::size_t>(bins * nFFT)),
      windowedFrame_(static_cast<std::size_t>(framesPerBlock * nFFT)),
      realPart_(static_cast<std::size_t>(framesPerBlock * bins)),
      imagPart_(static_cast<std::size_t>(framesPerBlock * bins)),
      powerSpec_(static_cast<std::size_t>(framesPerBlock * bins)) {
  // Row k, column n holds the cosine and sine of -2 pi k n / 400. For k = 100 and n = 1 the angle
  // is about -pi / 2, giving roughly 0 and -1.
  for (std::int64_t k = 0; k < bins; ++k) {
    const float binStep = static_cast<float>(k) * angleStep;
    for (std::int64_t n = 0; n < nFFT; ++n) {
      const float angle = static_cast<float>(n) * binStep;
      dftCos_[static_cast<std::size_t>(k * nFFT + n)] = std::cos(angle);
      dftSin_[static_cast<std::size_t>(k * nFFT + n)] = std::sin(angle);
    }
  }
}

// Dividing by length, not length - 1, makes the window periodic: for 400 it starts at 0, peaks at
// about 1 at index 200, and its last value is not zero. A length of zero or less gives an empty
// window.
std::vector<float> WhisperMelSpectrogram::createPeriodicHannWindow(std::int64_t length) {
  std::vector<float> window(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  for (std::size_t i = 0; i < window.size(); ++i) {
    window[i] = (1.0f - std::cos(static_cast<float>(i) * whisperTwoPi / static_cast<float>(length))) * 0.5f;
  }
  return window;
}

// Returns one row of binCount weights per band, row after row. The band edges are evenly spaced in
// mel, so the triangles widen with frequency in hertz. fMin must be below fMax, since equal limits
// make the gaps zero.
std::vector<float> WhisperMelSpectrogram::createMelFilterbank(std::int64_t nFFT, std::int64_t nMels,
                                                              std::int64_t sampleRate, float fMin, float fMax) {
  const std::int64_t binCount = nFFT / 2 + 1;
  std::vector<float> binHertz(static_cast<std::size_t>(binCount));
  for (std::int64_t k = 0; k < binCount; ++k) {
    binHertz[static_cast<std::size_t>(k)] = static_cast<float>(k) * static_cast<float>(sampleRate) / static_cast<float>(nFFT);
  }
  const float melMin = whisperHertzToMel(fMin);
  const float melMax = whisperHertzToMel(fMax);
  std::vector<float> points(static_cast<std::size_t>(nMels + 2));
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i] = whisperMelToHertz(static_cast<float>(i) * (melMax - melMin) / static_cast<float>(nMels + 1) + melMin);
  }
  std::vector<float> weights(static_cast<std::size_t>(nMels * binCount), 0.0f);
  for (std::int64_t m = 0; m < nMels; ++m) {
    const auto at = static_cast<std::size_t>(m);
    const float lowerGap = points[at + 1] - points[at];
    const float upperGap = points[at + 2] - points[at + 1];
    // Scales each triangle to unit area over hertz, so wide bands do not collect more energy just
    // by being wide. With edges 100, 200 and 300, a bin at 150 Hz gets min(0.5, 1.5) x 2 / 200 =
    // 0.005, and one at 350 Hz gets 0.
    const float area = 2.0f / (points[at + 2] - points[at]);
    for (std::int64_t k = 0; k < binCount; ++k) {
      const float f = binHertz[static_cast<std::size_t>(k)];
      const float lower = (f - points[at]) / lowerGap;
      const float upper = (points[at + 2] - f) / upperGap;
      weights[static_cast<std::size_t>(m * binCount + k)] = std::max(0.0f, std::min(lower, upper)) * area;
    }
  }
  return weights;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(const std::vector<float>& audio) {
  const auto sampleCount = static_cast<std::int64_t>(audio.size());
  // Audio shorter than one hop gives an empty result, without any band rows. Beyond that, leftover
  // samples that do not fill a hop start no frame of their own.
  if (sampleCount < hopLength) return {};
  const std::int64_t frames = sampleCount / hopLength;
  // Band-major energies of all frames in one buffer, so each block's filterbank product writes
  // its columns in place and every later pass runs over contiguous memory.
  std::vector<float> energies(static_cast<std::size_t>(nMels * frames));
  for (std::int64_t first = 0; first < frames; first += framesPerBlock) {
    computeBlock(audio, first, std::min(framesPerBlock, frames - first), energies.data(), frames);
  }
  // The lower clamp keeps silence from becoming log10(0), which is minus infinity; the upper one
  // keeps an infinite energy from making the maximum infinite.
  constexpr float smallest = 1e-10f;
  constexpr float largest = std::numeric_limits<float>::max();
  float maximum = -std::numeric_limits<float>::infinity();
  for (float& value : energies) {
    value = std::log10(std::clamp(value, smallest, largest));
    maximum = std::max(maximum, value);
  }
  // The floor depends on the loudest value of the whole input, hence the second pass. With a
  // maximum of 0, values are held at -8 or above and map to -1 ... 1. Pure silence is -10
  // everywhere, above its own floor of -18, and maps to -1.5.
  const float floor = maximum - 8.0f;
  std::vector<std::vector<float>> mel(static_cast<std::size_t>(nMels));
  for (std::int64_t m = 0; m < nMels; ++m) {
    const float* band = energies.data() + m * frames;
    auto& row = mel[static_cast<std::size_t>(m)];
    row.resize(static_cast<std::size_t>(frames));
    for (std::int64_t t = 0; t < frames; ++t) row[static_cast<std::size_t>(t)] = (std::max(band[t], floor) + 4.0f) / 4.0f;
  }
  return mel;
}

// count must not exceed framesPerBlock, the capacity of the scratch buffers, and first + count
// must not exceed totalFrames.
void WhisperMelSpectrogram::computeBlock(const std::vector<float>& audio, std::int64_t first, std::int64_t count,
                                         float* energies, std::int64_t totalFrames) {
  const auto sampleCount = static_cast<std::int64_t>(audio.size());
  for (std::int64_t f = 0; f < count; ++f) {
    const std::int64_t start = (first + f) * hopLength;
    const std::int64_t available = std::min(nFFT, sampleCount - start);
    float* frame = windowedFrame_.data() + f * nFFT;
    for (std::int64_t i = 0; i < available; ++i) frame[i] = audio[static_cast<std::size_t>(start + i)] * hannWindow_[static_cast<std::size_t>(i)];
    // Frames near the end of the audio may run out of samples. The rest must be zeroed because the
    // buffer still holds frames of the previous block.
    std::fill(frame + available, frame + nFFT, 0.0f);
  }
  const int rows = static_cast<int>(count);
  const int n = static_cast<int>(nFFT);
  const int b = static_cast<int>(bins);
  // Frames x tables^T: each row of the result is one frame's spectrum.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, b, n, 1.0f, windowedFrame_.data(), n, dftCos_.data(), n,
              0.0f, realPart_.data(), b);
  // The sign of the sine table does not matter here, since the imaginary part is squared below. A
  // beta of 0 overwrites the output, so nothing carries over between blocks.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, b, n, 1.0f, windowedFrame_.data(), n, dftSin_.data(), n,
              0.0f, imagPart_.data(), b);
  // A short last block uses only the first count rows; older values behind them are not read.
  const std::size_t spectrumValues = static_cast<std::size_t>(count * bins);
  for (std::size_t i = 0; i < spectrumValues; ++i) {
    powerSpec_[i] = realPart_[i] * realPart_[i] + imagPart_[i] * imagPart_[i];
  }
  // Filterbank x spectra^T: band m of frame first + f lands at energies[m * totalFrames + first + f].
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(nMels), rows, b, 1.0f, melFilterbankFlat_.data(), b,
              powerSpec_.data(), b, 0.0f, energies + first, static_cast<int>(totalFrames));
}

}  // namespace tessaro
