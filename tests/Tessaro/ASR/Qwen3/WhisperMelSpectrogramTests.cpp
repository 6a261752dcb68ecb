#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Tessaro/ASR/Qwen3/WhisperMelSpectrogram.hpp"

namespace whisper_mel_spectrogram_tests {

using tessaro::WhisperMelSpectrogram;

namespace {

// A tone over deterministic noise, so every band carries energy well above the floor.
std::vector<float> testSignal(std::size_t count) {
  std::vector<float> samples(count);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.2;
    samples[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 16000.0) + noise);
  }
  return samples;
}

// The front end's formulas evaluated independently in double precision: a naive 400-point DFT
// per frame, the HTK filterbank with area normalisation, log10, the floor 8 below the maximum
// and (x + 4) / 4.
std::vector<std::vector<double>> referenceMel(const std::vector<float>& audio) {
  const int nFFT = 400;
  const int bins = 201;
  const int bands = 128;
  const std::size_t frames = audio.size() / 160;
  auto toMel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  auto toHz = [](double mel) { return (std::pow(10.0, mel / 2595.0) - 1.0) * 700.0; };
  std::vector<double> points(bands + 2);
  for (int i = 0; i < bands + 2; ++i) points[i] = toHz(i * toMel(8000.0) / (bands + 1));
  std::vector<double> cosines(bins * nFFT);
  std::vector<double> sines(bins * nFFT);
  for (int k = 0; k < bins; ++k) {
    for (int n = 0; n < nFFT; ++n) {
      cosines[k * nFFT + n] = std::cos(2.0 * M_PI * k * n / nFFT);
      sines[k * nFFT + n] = std::sin(2.0 * M_PI * k * n / nFFT);
    }
  }
  std::vector<std::vector<double>> mel(bands, std::vector<double>(frames));
  double maximum = -1e300;
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> power(bins);
    for (int k = 0; k < bins; ++k) {
      double re = 0.0;
      double im = 0.0;
      for (int n = 0; n < nFFT; ++n) {
        const std::size_t at = 160 * t + static_cast<std::size_t>(n);
        const double sample = at < audio.size() ? audio[at] : 0.0;
        const double windowed = sample * 0.5 * (1.0 - std::cos(2.0 * M_PI * n / nFFT));
        re += windowed * cosines[k * nFFT + n];
        im -= windowed * sines[k * nFFT + n];
      }
      power[k] = re * re + im * im;
    }
    for (int m = 0; m < bands; ++m) {
      double energy = 0.0;
      for (int k = 0; k < bins; ++k) {
        const double f = 40.0 * k;
        const double weight = std::max(0.0, std::min((f - points[m]) / (points[m + 1] - points[m]),
                                                     (points[m + 2] - f) / (points[m + 2] - points[m + 1])));
        energy += weight * 2.0 / (points[m + 2] - points[m]) * power[k];
      }
      mel[m][t] = std::log10(std::max(energy, 1e-10));
      maximum = std::max(maximum, mel[m][t]);
    }
  }
  for (auto& band : mel) {
    for (double& value : band) value = (std::max(value, maximum - 8.0) + 4.0) / 4.0;
  }
  return mel;
}

}  // namespace

TEST(WhisperMelSpectrogramTest, FrameCountsFollowTheHop) {
  WhisperMelSpectrogram mel;
  struct Case {
    std::size_t samples;
    std::size_t frames;
  };
  for (const Case c : {Case{159, 0}, Case{160, 1}, Case{16000, 100}, Case{480000, 3000}}) {
    const auto result = mel.compute(std::vector<float>(c.samples, 0.25f));
    if (c.frames == 0) {
      EXPECT_TRUE(result.empty()) << c.samples;
      continue;
    }
    ASSERT_EQ(result.size(), 128u) << c.samples;
    for (const auto& band : result) EXPECT_EQ(band.size(), c.frames) << c.samples;
  }
}

TEST(WhisperMelSpectrogramTest, SilenceIsMinusOnePointFiveEverywhere) {
  WhisperMelSpectrogram mel;
  const auto result = mel.compute(std::vector<float>(16000, 0.0f));
  ASSERT_EQ(result.size(), 128u);
  for (const auto& band : result) {
    for (float value : band) ASSERT_EQ(value, -1.5f);
  }
}

TEST(WhisperMelSpectrogramTest, MatchesTheFormulasInDoublePrecision) {
  // 1700 samples: 10 frames, the last reaching past the end (zeros), more than one block apart.
  const auto audio = testSignal(1700);
  WhisperMelSpectrogram mel;
  const auto result = mel.compute(audio);
  const auto reference = referenceMel(audio);
  ASSERT_EQ(result.size(), 128u);
  ASSERT_EQ(result[0].size(), 10u);
  // 32-bit products over 400 samples against double: 2e-3 in the output ((log10 + 4) / 4) is
  // about 2% in band energy, far below what a wrong window, table or filter would give.
  constexpr double tolerance = 2e-3;
  double largest = -1e300;
  double smallest = 1e300;
  for (int m = 0; m < 128; ++m) {
    for (std::size_t t = 0; t < 10; ++t) {
      EXPECT_NEAR(result[m][t], reference[m][t], tolerance) << "band " << m << " frame " << t;
      largest = std::max<double>(largest, result[m][t]);
      smallest = std::min<double>(smallest, result[m][t]);
    }
  }
  // The largest output is (max + 4) / 4 and nothing lies more than 2 (8 / 4) below it.
  EXPECT_GE(smallest, largest - 2.0 - 1e-6);
}

TEST(WhisperMelSpectrogramTest, FramesBeyondOneBlockMatchTheirOwnComputation) {
  // Frame t depends only on its own samples and the whole-spectrogram maximum: a long recording
  // computed in blocks gives, for a stretch away from the block edges, the same values as the
  // double-precision reference over the same stretch when both share the maximum.
  const auto audio = testSignal(160 * 300);
  WhisperMelSpectrogram mel;
  const auto result = mel.compute(audio);
  const auto reference = referenceMel(audio);
  for (std::size_t t : {0u, 127u, 128u, 129u, 255u, 256u, 299u}) {
    for (int m = 0; m < 128; m += 9) EXPECT_NEAR(result[m][t], reference[m][t], 2e-3) << "band " << m << " frame " << t;
  }
}

TEST(WhisperMelSpectrogramTest, TablesFollowTheirFormulas) {
  const auto window = WhisperMelSpectrogram::createPeriodicHannWindow(400);
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_FLOAT_EQ(window[200], 1.0f);  // periodic: the peak is at length / 2
  EXPECT_FLOAT_EQ(window[100], 0.5f);
  const auto bank = WhisperMelSpectrogram::createMelFilterbank(400, 128, 16000, 0.0f, 8000.0f);
  ASSERT_EQ(bank.size(), 128u * 201u);
  for (int m = 0; m < 128; ++m) EXPECT_EQ(bank[m * 201], 0.0f) << "band " << m;  // 0 Hz weighs nothing
  WhisperMelSpectrogram mel;
  EXPECT_FLOAT_EQ(mel.dftCos()[1 * 400 + 100], std::cos(100 * -0.015707964f));
  EXPECT_FLOAT_EQ(mel.dftSin()[1 * 400 + 100], -1.0f);  // the forward transform's minus sign
}

}  // namespace whisper_mel_spectrogram_tests
