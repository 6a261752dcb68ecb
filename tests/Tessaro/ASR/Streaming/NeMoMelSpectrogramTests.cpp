/*
 * Tests the three feature variants of NeMoMelSpectrogram: computeFlat (band-major),
 * computeFlatTransposed (frame-major) and compute (unpadded, nested vectors). Frame counts, short
 * input, silence and the influence of the preceding sample are checked with fixed expectations.
 * Values are checked against ReferenceMel, which evaluates the formulas directly in double
 * precision and returns linear energies, so that each comparison can apply the floor of its own
 * variant: an added guard for the flat ones, a clamp at 1e-10 for compute.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "Tessaro/ASR/Streaming/NeMoMelSpectrogram.hpp"

namespace nemo_mel_spectrogram_tests {

namespace {

using tessaro::NeMoMelSpectrogram;

// Added to a band's energy before the logarithm in the flat variants, which keeps the logarithm
// finite for silence.
constexpr double guard = 5.9604644775390625e-8;  // 2^-24
const float silenceValue = static_cast<float>(std::log(guard));

// A given seed repeats the same samples within one standard library, but how
// uniform_real_distribution maps the generator's output is left to the library. Expectations
// should therefore not rest on particular sample values.
std::vector<float> noise(std::size_t samples, unsigned seed, float amplitude = 0.1f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-amplitude, amplitude);
  std::vector<float> out(samples);
  for (float& sample : out) sample = value(generator);
  return out;
}

std::vector<float> sine(double hertz, std::size_t samples, float amplitude = 0.5f) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hertz * static_cast<double>(i) / 16000.0));
  }
  return out;
}

// An independent computation of the same features in double precision: the recipe's formulas
// written out directly, with a naive 512-point DFT.
class ReferenceMel {
 public:
  ReferenceMel() : window_(400), filterbank_(128, std::vector<double>(257, 0.0)) {
    // Dividing by 399 rather than 400 gives the symmetric window, zero at both ends.
    for (int i = 0; i < 400; ++i) window_[i] = (1.0 - std::cos(2.0 * std::numbers::pi * i / 399.0)) / 2.0;
    // Linear up to 1000 Hz and logarithmic above. The branches meet at 15 mel (1000 * 3 / 200), so
    // a change to one constant needs its counterpart changed here and in toHertz.
    const auto toMel = [](double f) { return f < 1000.0 ? f * 3.0 / 200.0 : 15.0 + std::log(f / 1000.0) * 27.0 / std::log(6.4); };
    const auto toHertz = [](double m) { return m < 15.0 ? m * 200.0 / 3.0 : 1000.0 * std::exp((m - 15.0) * std::log(6.4) / 27.0); };
    std::vector<double> points(130);
    // 128 triangles need 130 edge points, evenly spaced in mel from 0 to 8000 Hz. Neighbouring
    // bands share them: the centre of band m is the lower edge of band m + 1.
    for (int i = 0; i < 130; ++i) points[i] = toHertz(i * toMel(8000.0) / 129.0);
    for (int m = 0; m < 128; ++m) {
      const double lower = points[m], centre = points[m + 1], upper = points[m + 2];
      for (int k = 0; k < 257; ++k) {
        // Bin spacing is 16000 / 512 = 31.25 Hz, so bin 256 lies at 8000 Hz.
        const double f = k * 31.25;
        const double rising = (f - lower) / (centre - lower);
        const double falling = (upper - f) / (upper - centre);
        // The smaller slope forms the triangle and the clamp at zero removes bins outside it. A
        // height of 2 / (upper - lower) gives each triangle an area of 1, so wide bands don't
        // outweigh narrow ones.
        filterbank_[m][k] = std::max(0.0, std::min(rising, falling)) * 2.0 / (upper - lower);
      }
    }
  }

  // energies[t][m] of the streaming recipe (preemphasis, 256 zeros each side, centred window).
  std::vector<std::vector<double>> flat(const std::vector<float>& audio, double last, std::int64_t frames) const {
    const auto n = static_cast<std::int64_t>(audio.size());
    std::vector<double> padded(static_cast<std::size_t>(n + 512), 0.0);
    // The first sample's predecessor is the caller's last, which lets a chunk continue the one
    // before it; later samples use their neighbour in the audio.
    for (std::int64_t i = 0; i < n; ++i) padded[256 + i] = audio[i] - 0.97 * (i == 0 ? last : static_cast<double>(audio[i - 1]));
    std::vector<std::vector<double>> out;
    for (std::int64_t t = 0; t < frames; ++t) {
      std::vector<double> frame(512, 0.0);
      // The 400-sample window sits in the middle of the 512-sample frame, (512 - 400) / 2 = 56
      // from its start. The second bound matters for the last frame: with 2000 samples, frame 13
      // starts reading at 2136 of 2512 padded samples, so 376 are read and the rest stay zero.
      for (std::int64_t j = 0; j < 400 && 160 * t + 56 + j < n + 512; ++j) frame[56 + j] = padded[160 * t + 56 + j] * window_[j];
      out.push_back(melEnergies(frame));
    }
    return out;
  }

  // energies[t][m] of the unpadded recipe (no preemphasis, window at the frame's start).
  std::vector<std::vector<double>> plain(const std::vector<float>& audio) const {
    const auto n = static_cast<std::int64_t>(audio.size());
    std::vector<std::vector<double>> out;
    // 2560 samples give 2160 / 160 = 13, plus 1, so 14 frames; the last one ends at sample 2480
    // and the remaining 80 are not used.
    for (std::int64_t t = 0; t < (n - 400) / 160 + 1; ++t) {
      std::vector<double> frame(512, 0.0);
      for (std::int64_t j = 0; j < 400 && 160 * t + j < n; ++j) frame[j] = audio[160 * t + j] * window_[j];
      out.push_back(melEnergies(frame));
    }
    return out;
  }

 private:
  // Power spectrum by direct summation, then one weighted sum per band. The input is real, so bins
  // 0 to 256 carry the whole spectrum. No logarithm is taken here, since the variants differ in
  // their floor.
  std::vector<double> melEnergies(const std::vector<double>& frame) const {
    std::vector<double> power(257);
    for (int k = 0; k < 257; ++k) {
      double re = 0.0, im = 0.0;
      for (int n = 0; n < 512; ++n) {
        const double angle = -2.0 * std::numbers::pi * k * n / 512.0;
        re += frame[n] * std::cos(angle);
        im += frame[n] * std::sin(angle);
      }
      power[k] = re * re + im * im;
    }
    std::vector<double> energies(128, 0.0);
    for (int m = 0; m < 128; ++m) {
      for (int k = 0; k < 257; ++k) energies[m] += filterbank_[m][k] * power[k];
    }
    return energies;
  }

  std::vector<double> window_;
  std::vector<std::vector<double>> filterbank_;
};

// Largest difference in log-energy between a band-major result and the reference.
double largestDeviation(const std::vector<float>& mel, std::int64_t frames, const std::vector<std::vector<double>>& reference,
                        bool frameMajor) {
  double worst = 0.0;
  for (std::int64_t t = 0; t < frames; ++t) {
    for (std::int64_t m = 0; m < 128; ++m) {
      // In the band-major layout frames is also the stride, so it must be the result's own frame
      // count. With 17 frames, band 3 of frame 2 is at 3 * 17 + 2 = 53; frame-major it is at 2 *
      // 128 + 3 = 259.
      const float value = frameMajor ? mel[t * 128 + m] : mel[m * frames + t];
      worst = std::max(worst, std::fabs(value - std::log(reference[t][m] + guard)));
    }
  }
  return worst;
}

TEST(NeMoMelSpectrogramTest, FrameCountsOfBothFlatVariants) {
  struct Case {
    std::size_t samples;
    std::int64_t flatFrames;
    std::int64_t transposedFrames;
  };
  NeMoMelSpectrogram mel;
  // The flat count is (samples + 512 - 400) / 160 + 1, the transposed one samples / 160. They
  // mostly differ by one; 50928 samples tell the formulas apart, with 51040 / 160 + 1 = 320
  // against 318.
  for (const Case& c : {Case{1, 1, 0}, Case{160, 2, 1}, Case{2560, 17, 16}, Case{10080, 64, 63}, Case{50928, 320, 318},
                        Case{16000, 101, 100}}) {
    SCOPED_TRACE(c.samples);
    const auto audio = noise(c.samples, 7);
    const auto flat = mel.computeFlat(audio, 0.0f);
    EXPECT_EQ(flat.melLength, c.flatFrames);
    EXPECT_EQ(flat.numFrames, c.flatFrames);
    EXPECT_EQ(flat.mel.size(), static_cast<std::size_t>(128 * c.flatFrames));
    const auto transposed = mel.computeFlatTransposed(audio, 0.0f);
    EXPECT_EQ(transposed.melLength, c.transposedFrames);
    // Short input: 128 zeros, one frame counted, none usable.
    EXPECT_EQ(transposed.numFrames, std::max<std::int64_t>(c.transposedFrames, 1));
    EXPECT_EQ(transposed.mel.size(), static_cast<std::size_t>(128 * std::max<std::int64_t>(c.transposedFrames, 1)));
  }
  // One sample short of a hop. The placeholder frame holds plain zeros, not the guard's logarithm,
  // so a caller has to go by melLength to know that it is not usable.
  const auto shortInput = mel.computeFlatTransposed(noise(159, 3), 0.0f);
  EXPECT_EQ(shortInput.mel, std::vector<float>(128, 0.0f));
}

TEST(NeMoMelSpectrogramTest, SilenceGivesTheLogOfTheGuardAndComputeTheLogOfItsClamp) {
  NeMoMelSpectrogram mel;
  const std::vector<float> silence(2560, 0.0f);
  // ln(2^-24) = -16.635532; written to 7 digits, so within 1e-5.
  for (const float value : mel.computeFlat(silence, 0.0f).mel) ASSERT_NEAR(value, -16.635532f, 1e-5f);
  for (const float value : mel.computeFlatTransposed(silence, 0.0f).mel) ASSERT_NEAR(value, -16.635532f, 1e-5f);
  // 400 samples fill exactly one window. The nested result is indexed as mel[0][band][frame].
  const auto plain = mel.compute(std::vector<float>(400, 0.0f));
  ASSERT_EQ(plain.melLength, 1);
  ASSERT_EQ(plain.mel.size(), 1u);
  ASSERT_EQ(plain.mel[0].size(), 128u);
  for (const auto& band : plain.mel[0]) {
    ASSERT_EQ(band.size(), 1u);
    EXPECT_NEAR(band[0], -23.02585f, 1e-5f);  // ln(1e-10)
  }
}

TEST(NeMoMelSpectrogramTest, EmptyInputGivesOneFrameOfTheGuard) {
  NeMoMelSpectrogram mel;
  // The padding alone yields a frame: (0 + 512 - 400) / 160 + 1 = 1. With no first sample to
  // subtract it from, the preceding sample 0.9 leaves no trace.
  const auto result = mel.computeFlat({}, 0.9f);
  EXPECT_EQ(result.melLength, 1);
  ASSERT_EQ(result.mel.size(), 128u);
  for (const float value : result.mel) EXPECT_NEAR(value, -16.635532f, 1e-5f);
}

TEST(NeMoMelSpectrogramTest, ComputeNeedsMoreThan240Samples) {
  NeMoMelSpectrogram mel;
  struct Case {
    std::size_t samples;
    std::int64_t frames;
  };
  // Truncation toward zero: 241 to 399 samples still give one frame.
  for (const Case& c : {Case{0, 0}, Case{240, 0}, Case{241, 1}, Case{399, 1}, Case{400, 1}, Case{559, 1}, Case{560, 2}}) {
    SCOPED_TRACE(c.samples);
    const auto result = mel.compute(noise(c.samples, 11));
    EXPECT_EQ(result.melLength, c.frames);
    // Without frames the outer vector itself is empty, so mel[0] may only be read after this
    // check.
    if (c.frames == 0) {
      EXPECT_TRUE(result.mel.empty());
    } else {
      ASSERT_EQ(result.mel.size(), 1u);
      ASSERT_EQ(result.mel[0].size(), 128u);
      EXPECT_EQ(result.mel[0][127].size(), static_cast<std::size_t>(c.frames));
    }
  }
}

TEST(NeMoMelSpectrogramTest, LastAudioSampleMovesOnlyFramesZeroAndOne) {
  NeMoMelSpectrogram mel;
  const auto audio = noise(2560, 5);
  const auto fromZero = mel.computeFlat(audio, 0.0f);
  // The preceding sample changes just the first audio sample, index 256 after padding. Frame t's
  // window covers 160t + 56 to 160t + 455: frame 0 reaches 455 and frame 1 starts at 216, so both
  // include it, while frame 2 starts at 376.
  const auto fromSample = mel.computeFlat(audio, 0.8f);
  const auto zeroTransposed = mel.computeFlatTransposed(audio, 0.0f);
  const auto sampleTransposed = mel.computeFlatTransposed(audio, 0.8f);
  const std::int64_t frames = fromZero.melLength;
  for (std::int64_t t = 0; t < frames; ++t) {
    bool changed = false;
    bool changedTransposed = false;
    for (std::int64_t m = 0; m < 128; ++m) {
      // Compared exactly: frames the sample doesn't reach must come out identical in both calls.
      changed |= fromZero.mel[m * frames + t] != fromSample.mel[m * frames + t];
      // The transposed result has 16 frames against 17, so the last flat frame has no partner; its
      // flag stays false, as expected for t >= 2.
      if (t < zeroTransposed.melLength) changedTransposed |= zeroTransposed.mel[t * 128 + m] != sampleTransposed.mel[t * 128 + m];
    }
    EXPECT_EQ(changed, t < 2) << "frame " << t;
    EXPECT_EQ(changedTransposed, t < 2) << "frame " << t;
  }
}

TEST(NeMoMelSpectrogramTest, BothLayoutsHoldTheSameValues) {
  NeMoMelSpectrogram mel;
  const auto audio = noise(16000, 9);
  const auto flat = mel.computeFlat(audio, 0.3f);
  const auto transposed = mel.computeFlatTransposed(audio, 0.3f);
  // Runs over the 100 frames both results have. The flat index still needs the flat result's own
  // 101 as its stride.
  for (std::int64_t t = 0; t < transposed.melLength; ++t) {
    for (std::int64_t m = 0; m < 128; ++m) {
      // The two layouts come from products in different orientations: equal to float rounding.
      ASSERT_NEAR(flat.mel[m * flat.melLength + t], transposed.mel[t * 128 + m], 1e-4f) << "band " << m << " frame " << t;
    }
  }
}

TEST(NeMoMelSpectrogramTest, WindowAndFilterbankFollowTheRecipe) {
  const NeMoMelSpectrogram mel;
  const auto window = mel.getHannWindow();
  ASSERT_EQ(window.size(), 400u);
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_NEAR(window[399], 0.0f, 1e-6f);  // symmetric: both ends are zero
  // The symmetric window peaks between samples, at 199.5, so sample 200 falls just short of 1.
  EXPECT_NEAR(window[200], 0.99998f, 1e-5f);
  // The periodic form divides by the length, which puts the peak on sample 4 / 2 = 2. The
  // symmetric form would give 0.75 there.
  const auto periodic = NeMoMelSpectrogram::createHannWindow(4, true);
  EXPECT_NEAR(periodic[2], 1.0f, 1e-6f);

  const auto filterbank = mel.getFilterbank();
  ASSERT_EQ(filterbank.size(), 128u);
  for (const auto& row : filterbank) {
    ASSERT_EQ(row.size(), 257u);
    EXPECT_EQ(row[0], 0.0f);  // band 0 starts at 0 Hz and the rising edge excludes its start
    for (const float weight : row) EXPECT_GE(weight, 0.0f);
  }
  // Band 0 spans 0 ... 46.8 Hz: only bin 1 (31.25 Hz) on its falling edge.
  EXPECT_GT(filterbank[0][1], 0.0f);
  // Bin 2 lies at 62.5 Hz, beyond the band's upper edge.
  EXPECT_EQ(filterbank[0][2], 0.0f);
  // The top band ends at 8000 Hz, bin 256, which its falling edge includes with weight 0.
  EXPECT_NEAR(filterbank[127][256], 0.0f, 1e-6f);
  EXPECT_GT(filterbank[127][255], 0.0f);
}

TEST(NeMoMelSpectrogramTest, ValuesMatchAnIndependentDoublePrecisionComputation) {
  NeMoMelSpectrogram mel;
  const ReferenceMel reference;
  struct Case {
    const char* name;
    std::vector<float> audio;
    float last;
  };
  std::vector<Case> cases;
  cases.push_back({"440 Hz", sine(440.0, 2560), 0.0f});
  // 2000 samples are no multiple of the hop, which brings in a last frame that runs past the
  // padding, and the nonzero preceding sample exercises the first preemphasis step.
  cases.push_back({"3 kHz", sine(3000.0, 2000, 0.2f), 0.25f});
  cases.push_back({"noise", noise(2560, 21), -0.05f});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Single-precision transforms against double: log-energies agree to 2e-3 (measured worst
    // about 1e-4 on these inputs, in bands whose energy is small next to the loudest).
    const auto flat = mel.computeFlat(c.audio, c.last);
    // The reference is asked for as many frames as the result reports, so this compares values
    // only; the counts have their own test.
    EXPECT_LT(largestDeviation(flat.mel, flat.melLength, reference.flat(c.audio, c.last, flat.melLength), false), 2e-3);
    const auto transposed = mel.computeFlatTransposed(c.audio, c.last);
    EXPECT_LT(largestDeviation(transposed.mel, transposed.melLength, reference.flat(c.audio, c.last, transposed.melLength), true),
              2e-3);
    // The unpadded variant has no additive guard: bands far from a tone hold energies near
    // 1e-9, where single precision leaves about 1 % relative error. Compared as energies: within
    // 0.1 % of the reference, or 1e-6 of the frame's loudest band.
    const auto plain = mel.compute(c.audio);
    const auto expected = reference.plain(c.audio);
    ASSERT_EQ(plain.melLength, static_cast<std::int64_t>(expected.size()));
    for (std::size_t t = 0; t < expected.size(); ++t) {
      // Taken per frame, so a loud frame doesn't loosen the tolerance of a quiet one.
      const double loudest = *std::max_element(expected[t].begin(), expected[t].end());
      for (std::size_t m = 0; m < 128; ++m) {
        const double energy = std::exp(static_cast<double>(plain.mel[0][m][t]));
        // The same floor that compute applies before its logarithm; without it a band with almost
        // no energy would be compared with a smaller number than compute can return.
        const double wanted = std::max(expected[t][m], 1e-10);
        // The first term governs strong bands, the second weak ones: for a band of 1e-9 beside a
        // loudest band of 1, the tolerance is about 1e-6.
        ASSERT_NEAR(energy, wanted, 1e-3 * wanted + 1e-6 * loudest) << "band " << m << " frame " << t;
      }
    }
  }
}

}  // namespace

}  // namespace nemo_mel_spectrogram_tests
