/*
 * Checks three audio filters and the chain that joins them: a high pass against rumble, a high
 * shelf as de-esser and a low pass for smoothing. They change a vector of samples in place and
 * keep no state between calls. The chain is compared with the single filters by exact float
 * equality, so the high pass has to come first there as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Tessaro/TTS/Shared/AudioPostProcessor.hpp"

namespace audio_post_processor_tests {

namespace {

namespace post = tessaro::AudioPostProcessor;
constexpr float rate = 24000.0f;

// The first-order values follow from RC = 1 / (2 pi f) and dt = 1 / rate: RC / (RC + dt) for the
// high pass and dt / (RC + dt) for the low pass. 6000 Hz is a quarter of the rate, where b0 comes
// down to 10^(-3/40) = 0.841395.
TEST(AudioPostProcessorTest, CoefficientsMatchTheWorkedValuesAt24kHz) {
  EXPECT_NEAR(post::highPassAlpha(rate, 80.0f), 0.979486f, 1e-6f);
  EXPECT_NEAR(post::lowPassAlpha(rate, 10000.0f), 0.723604f, 1e-6f);
  const auto shelf = post::highShelf(rate, 6000.0f, -3.0f);
  EXPECT_NEAR(shelf.b0, 0.841395f, 1e-6f);
  EXPECT_NEAR(shelf.b1, 0.085032f, 1e-6f);
  EXPECT_NEAR(shelf.b2, 0.145819f, 1e-6f);
  EXPECT_NEAR(shelf.a1, -0.101060f, 1e-6f);
  EXPECT_NEAR(shelf.a2, 0.173306f, 1e-6f);
}

TEST(AudioPostProcessorTest, HighPassKeepsTheFirstSampleAndRemovesAConstant) {
  std::vector<float> samples(100, 0.7f);
  post::removeRumble(samples, rate, 80.0f);
  EXPECT_EQ(samples[0], 0.7f);
  for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_EQ(samples[i], 0.0f) << i;
}

TEST(AudioPostProcessorTest, HighPassStartsItsOutputAtZeroNotAtTheFirstSample) {
  std::vector<float> samples = {1.0f, 2.0f, 2.0f};
  post::removeRumble(samples, rate, 80.0f);
  const float alpha = post::highPassAlpha(rate, 80.0f);
  EXPECT_EQ(samples[0], 1.0f);
  // The brackets fix the order of the float operations, because each one rounds and the comparison
  // is exact. The result is alpha itself, as the previous output counts as 0 and not as the kept
  // 1.
  EXPECT_EQ(samples[1], ((0.0f + 2.0f) - 1.0f) * alpha);
  EXPECT_EQ(samples[2], ((samples[1] + 2.0f) - 2.0f) * alpha);
}

// 4000 samples let the start-up ripple die away. The shelf's gain is 1 at 0 Hz and a * a, about
// 0.708, at half the rate, so the alternating 0.5 settles near 0.354.
TEST(AudioPostProcessorTest, DeEsserPassesAConstantAndScalesTheHighestFrequencyByTheShelfGain) {
  const float a = std::pow(10.0f, -3.0f / 40.0f);
  std::vector<float> constant(4000, 0.5f);
  post::deEss(constant, rate, 6000.0f, -3.0f);
  EXPECT_NEAR(constant.back(), 0.5f, 1e-5f);
  std::vector<float> alternating(4000);
  for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -0.5f : 0.5f;
  post::deEss(alternating, rate, 6000.0f, -3.0f);
  EXPECT_NEAR(std::fabs(alternating.back()), 0.5f * a * a, 1e-5f);
  EXPECT_NEAR(std::fabs(alternating[alternating.size() - 2]), 0.5f * a * a, 1e-5f);
}

// The first-order filters need one earlier sample and so start at two; the shelf looks two back
// and starts at three. Shorter arrays must come out as they went in.
TEST(AudioPostProcessorTest, ShortArraysAreChangedOnlyByFiltersThatCanRunOnThem) {
  struct Case {
    std::size_t size;
    bool rumbleChanges, deEssChanges, smoothingChanges;
  };
  for (const Case& c : {Case{0, false, false, false}, Case{1, false, false, false}, Case{2, true, false, true},
                        Case{3, true, true, true}}) {
    std::vector<float> original(c.size);
    for (std::size_t i = 0; i < c.size; ++i) original[i] = i % 2 ? 0.9f : -0.4f;
    auto rumble = original, deEssed = original, smoothed = original;
    post::removeRumble(rumble, rate, 80.0f);
    post::deEss(deEssed, rate, 6000.0f, -3.0f);
    post::smoothHighFrequencies(smoothed, rate, 10000.0f);
    EXPECT_EQ(rumble != original, c.rumbleChanges) << c.size;
    EXPECT_EQ(deEssed != original, c.deEssChanges) << c.size;
    EXPECT_EQ(smoothed != original, c.smoothingChanges) << c.size;
  }
}

TEST(AudioPostProcessorTest, TheChainRunsTheShelfOnlyForACutAndRemembersNothing) {
  std::vector<float> input(500);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 1.3f) * 0.5f;
  auto highPassOnly = input;
  post::removeRumble(highPassOnly, rate, 80.0f);
  auto withCut = highPassOnly;
  post::deEss(withCut, rate, 6000.0f, -3.0f);
  auto smoothed = highPassOnly;
  post::smoothHighFrequencies(smoothed, rate, 10000.0f);

  // An amount below zero is a cut. NaN fails that comparison too, so here the shelf stays out and
  // the high pass alone remains.
  for (const float amount : {0.0f, 2.0f, NAN}) {
    auto samples = input;
    post::applyTtsPostProcessing(samples, rate, amount, false);
    EXPECT_EQ(samples, highPassOnly) << amount;
  }
  auto cut = input;
  post::applyTtsPostProcessing(cut, rate, -3.0f, false);
  EXPECT_EQ(cut, withCut);
  auto soft = input;
  post::applyTtsPostProcessing(soft, rate, 0.0f, true);
  EXPECT_EQ(soft, smoothed);
  // A second run filters again from rest.
  post::applyTtsPostProcessing(cut, rate, -3.0f, false);
  auto twice = withCut;
  post::removeRumble(twice, rate, 80.0f);
  post::deEss(twice, rate, 6000.0f, -3.0f);
  EXPECT_EQ(cut, twice);
}

}  // namespace

}  // namespace audio_post_processor_tests
