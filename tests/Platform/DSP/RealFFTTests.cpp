/*
 * Checks a real-input Fourier transform against the defining sum worked out in double; one plan
 * per length gives both the complex bins and their squared magnitudes from the same samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "Platform/DSP/RealFFT.hpp"

namespace real_fft_tests {

namespace {

using platform::dsp::RealFFT;

TEST(RealFFTTest, MatchesANaiveTransformUnscaled) {
  for (const std::size_t size : {std::size_t{2}, std::size_t{12}, std::size_t{512}}) {
    SCOPED_TRACE(size);
    std::mt19937 generator(static_cast<unsigned>(size));
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> samples(size);
    for (float& sample : samples) sample = value(generator);
    RealFFT plan(size);
    // Real input makes the upper bins conjugates of the lower ones, so only 0 to size / 2 are
    // kept: 7 for 12 samples.
    ASSERT_EQ(plan.binCount(), size / 2 + 1);
    std::vector<float> real(plan.binCount()), imaginary(plan.binCount()), power(plan.binCount());
    plan.forward(samples.data(), real.data(), imaginary.data());
    plan.powerSpectrum(samples.data(), power.data());
    for (std::size_t k = 0; k < plan.binCount(); ++k) {
      double re = 0.0, im = 0.0;
      for (std::size_t n = 0; n < size; ++n) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * n) / static_cast<double>(size);
        re += samples[n] * std::cos(angle);
        im += samples[n] * std::sin(angle);
      }
      // Single precision over at most 512 terms of magnitude 1: within 1e-4.
      EXPECT_NEAR(real[k], re, 1e-4) << "bin " << k;
      EXPECT_NEAR(imaginary[k], im, 1e-4) << "bin " << k;
      // The tolerance grows with the power, since squaring scales a bin's error by its magnitude:
      // a power of 400 allows 0.0401.
      EXPECT_NEAR(power[k], re * re + im * im, 1e-4 * (1.0 + re * re + im * im)) << "bin " << k;
    }
  }
}

TEST(RealFFTTest, RefusesLengthsItCannotTransform) {
  EXPECT_THROW(RealFFT(0), std::invalid_argument);
  EXPECT_THROW(RealFFT(511), std::invalid_argument);
  // Even, unlike 511, so this length is refused for its size and not for being odd.
  EXPECT_THROW(RealFFT(std::size_t{1} << 40), std::invalid_argument);
}

}  // namespace

}  // namespace real_fft_tests
