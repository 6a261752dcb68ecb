/*
 * Pins the plain value types behind voice detection: default values, threshold arithmetic,
 * conversion from seconds to samples, and error texts. Settings are checked in two places, first
 * by the constructor and again when a duration is converted to samples, because fields can be
 * changed after construction. Sample conversions multiply by the rate and truncate, and they throw
 * where the result has no 64-bit count. Many comparisons are exact on purpose, so a change in
 * float width or in the order of the arithmetic shows up as a failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Tessaro/VAD/VadConfig.hpp"
#include "Tessaro/VAD/VadError.hpp"
#include "Tessaro/VAD/VadSegment.hpp"
#include "Tessaro/VAD/VadSegmentationConfig.hpp"
#include "Tessaro/VAD/VadState.hpp"
#include "Tessaro/VAD/VadStream.hpp"

namespace vad_types_tests {

using platform::ml::MLComputeUnits;
using tessaro::VadConfig;
using tessaro::VadError;
using tessaro::VadErrorCase;
using tessaro::VadSegment;
using tessaro::VadSegmentationConfig;
using tessaro::VadState;
using tessaro::VadStreamState;

namespace {

// Double versions for the duration fields; the threshold fields are floats and take NAN in the
// table below.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// The constructor with the defaults, one argument replaced by `change`.
struct Arguments {
  // Must match the defaults of VadSegmentationConfig, and all be in range, so that a refusal can
  // come only from the field a row changes.
  double minSpeech = 0.15, minSilence = 0.75, maxSpeech = 14.0, padding = 0.1;
  float splitThreshold = 0.3f;
  // Unset means that the lower threshold is derived from the speech threshold and the offset.
  std::optional<float> negativeThreshold;
  float offset = 0.15f;
  double minSilenceAtMaxSpeech = 0.098;
  VadSegmentationConfig make() const {
    // Arguments go by position and several neighbours share a type, so a swapped pair would still
    // compile. The order here has to follow the constructor.
    return VadSegmentationConfig(minSpeech, minSilence, maxSpeech, padding, splitThreshold, negativeThreshold, offset,
                                 minSilenceAtMaxSpeech, true);
  }
};

}  // namespace

// Float fields are compared with f literals and durations with doubles: 0.3f and 0.3 differ, so
// the wrong suffix would fail an exact comparison.
TEST(VadTypesTest, DefaultsAndInitialStates) {
  const VadSegmentationConfig& segmentation = VadSegmentationConfig::default_();
  EXPECT_EQ(segmentation.minSpeechDuration, 0.15);
  EXPECT_EQ(segmentation.minSilenceDuration, 0.75);
  EXPECT_EQ(segmentation.maxSpeechDuration, 14.0);
  EXPECT_EQ(segmentation.speechPadding, 0.1);
  EXPECT_EQ(segmentation.silenceThresholdForSplit, 0.3f);
  EXPECT_FALSE(segmentation.negativeThreshold);
  EXPECT_EQ(segmentation.negativeThresholdOffset, 0.15f);
  EXPECT_EQ(segmentation.minSilenceAtMaxSpeech, 0.098);
  EXPECT_TRUE(segmentation.useMaxPossibleSilenceAtMaxSpeech);
  EXPECT_EQ(segmentation, VadSegmentationConfig());
  // Seconds times 16000: 0.15 gives 2400, 0.75 gives 12000, 0.1 gives 1600, 0.098 gives 1568 and
  // 14 gives 224000.
  EXPECT_EQ(segmentation.minSpeechSamples(), 2400);
  EXPECT_EQ(segmentation.minSilenceSamples(), 12000);
  EXPECT_EQ(segmentation.paddingSamples(), 1600);
  EXPECT_EQ(segmentation.minSplitSilenceSamples(), 1568);
  EXPECT_EQ(segmentation.maxSpeechSamples(), 224000);

  const VadConfig& config = VadConfig::default_();
  EXPECT_EQ(config.defaultThreshold, 0.85f);
  EXPECT_FALSE(config.debugMode);
  EXPECT_EQ(config.computeUnits, MLComputeUnits::cpuAndNeuralEngine);

  const VadState state = VadState::initial();
  // These lengths are the shape of the state carried from chunk to chunk; a fresh state is zero
  // throughout.
  EXPECT_EQ(state.hiddenState, std::vector<float>(128, 0.0f));
  EXPECT_EQ(state.cellState, std::vector<float>(128, 0.0f));
  EXPECT_EQ(state.context, std::vector<float>(64, 0.0f));
  EXPECT_EQ(VadState::contextLength, 64);

  const VadStreamState stream = VadStreamState::initial();
  EXPECT_EQ(stream.modelState, state);
  EXPECT_FALSE(stream.triggered);
  EXPECT_FALSE(stream.tempEndSample);
  EXPECT_EQ(stream.processedSamples, 0);
}

TEST(VadTypesTest, ThresholdsAreThirtyTwoBitArithmetic) {
  VadSegmentationConfig config;
  EXPECT_EQ(config.upperThreshold(0.85f), 0.85f);
  EXPECT_EQ(config.effectiveNegativeThreshold(0.85f), 0.70000005f);  // 0.85f - 0.15f, not 0.7f
  // 0.1 - 0.15 would be negative, and no probability could fall below such a threshold, so the
  // result is held at 0.01.
  EXPECT_EQ(config.effectiveNegativeThreshold(0.1f), 0.01f);         // the floor
  config.negativeThreshold = 0.4f;
  // An explicit lower threshold replaces the derived one, whatever speech threshold is passed in.
  EXPECT_EQ(config.effectiveNegativeThreshold(0.85f), 0.4f);
  EXPECT_EQ(config.effectiveNegativeThreshold(0.1f), 0.4f);
  // With an explicit lower threshold, the upper one is that value plus the offset, 0.4 + 0.15 =
  // 0.55, and the 0.85 argument no longer counts.
  EXPECT_EQ(config.upperThreshold(0.85f), 0.55f);
  config.negativeThreshold = 0.9f;
  EXPECT_EQ(config.upperThreshold(0.85f), 1.0f);  // capped, not 1.05
}

TEST(VadTypesTest, ConstructorRefusesTheFirstFieldOutOfRange) {
  struct Case {
    const char* what;
    // Each row edits a full set of valid arguments, so it names only what it breaks.
    std::function<void(Arguments&)> change;
    const char* text;  // empty: accepted
  };
  // Zero is accepted for every numeric field except the maximum speech duration. NaN needs rows of
  // its own because it compares false with everything, so a check written as "less than zero"
  // would let it through.
  const Case cases[] = {
      {"max speech 0", [](Arguments& a) { a.maxSpeech = 0; }, "maxSpeechDuration = 0.0"},
      {"split threshold 1.5", [](Arguments& a) { a.splitThreshold = 1.5f; }, "silenceThresholdForSplit = 1.5"},
      {"negative threshold -0.1", [](Arguments& a) { a.negativeThreshold = -0.1f; }, "negativeThreshold = -0.1"},
      {"negative offset", [](Arguments& a) { a.offset = -0.5f; }, "negativeThresholdOffset = -0.5"},
      {"first in order wins", [](Arguments& a) { a.minSpeech = -1; a.maxSpeech = 0; }, "minSpeechDuration = -1.0"},
      {"NaN min speech", [](Arguments& a) { a.minSpeech = notANumber; }, "minSpeechDuration = nan"},
      {"NaN min silence", [](Arguments& a) { a.minSilence = notANumber; }, "minSilenceDuration = nan"},
      {"NaN max speech", [](Arguments& a) { a.maxSpeech = notANumber; }, "maxSpeechDuration = nan"},
      {"NaN padding", [](Arguments& a) { a.padding = notANumber; }, "speechPadding = nan"},
      {"NaN split threshold", [](Arguments& a) { a.splitThreshold = NAN; }, "silenceThresholdForSplit = nan"},
      {"NaN negative threshold", [](Arguments& a) { a.negativeThreshold = NAN; }, "negativeThreshold = nan"},
      {"NaN offset", [](Arguments& a) { a.offset = NAN; }, "negativeThresholdOffset = nan"},
      {"NaN split silence", [](Arguments& a) { a.minSilenceAtMaxSpeech = notANumber; }, "minSilenceAtMaxSpeech = nan"},
      {"unlimited speech", [](Arguments& a) { a.maxSpeech = infinity; }, ""},
      {"zeros", [](Arguments& a) {
         a.minSpeech = a.minSilence = a.padding = a.minSilenceAtMaxSpeech = 0;
         a.splitThreshold = a.offset = 0;
         a.negativeThreshold = 0;
       }, ""},
      {"upper bounds", [](Arguments& a) { a.splitThreshold = 1; a.negativeThreshold = 1; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Created anew for each row, so one row's change cannot leak into the next.
    Arguments arguments;
    c.change(arguments);
    // An accepted row has no message to compare, so its pass ends here.
    if (*c.text == '\0') {
      EXPECT_NO_THROW(arguments.make());
      continue;
    }
    try {
      arguments.make();
      // Reached only when the constructor did not throw. ADD_FAILURE records the failure and lets
      // the remaining rows run.
      ADD_FAILURE() << "accepted";
    } catch (const VadError& error) {
      EXPECT_EQ(error.kind(), VadErrorCase::invalidConfiguration);
      // Compares the whole message, which fixes both the field named and the way its value is
      // printed, such as 0.0 for a zero double.
      EXPECT_EQ(std::string(error.what()), std::string("Invalid VAD configuration: ") + c.text);
    }
  }
}

TEST(VadTypesTest, SegmentSamplesTruncateAndRefuseTimesWithoutASampleCount) {
  const VadSegment segment{1.5, 2.25};
  EXPECT_EQ(segment.duration(), 0.75);
  EXPECT_EQ(segment.startSample(16000), 24000);
  EXPECT_EQ(segment.endSample(16000), 36000);
  // 36000 - 24000, the difference of the two sample positions.
  EXPECT_EQ(segment.sampleCount(16000), 12000);
  EXPECT_EQ((VadSegment{1001.0 / 16000, 1.0}.startSample(16000)), 1000);  // 1000.9999999999999 truncates
  // Negative times are converted as well; only a time that has no 64-bit sample position is
  // refused.
  EXPECT_EQ((VadSegment{-0.5, 0}.startSample(16000)), -8000);

  struct Case {
    VadSegment segment;
    const char* text;
  };
  const Case refused[] = {
      {{infinity, 1}, "startTime = inf"},
      {{0, notANumber}, "endTime = nan"},
      {{0, 1e15}, "endTime = 1000000000000000.0"},  // 1.6e19 samples: beyond 64 bits
      {{-1e15, 0}, "startTime = -1000000000000000.0"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    try {
      // The count needs both ends, so this one call can report a bad start as well as a bad end.
      c.segment.sampleCount(16000);
      ADD_FAILURE() << "accepted";
    } catch (const VadError& error) {
      EXPECT_EQ(error.kind(), VadErrorCase::invalidConfiguration);
      EXPECT_EQ(std::string(error.what()), std::string("Invalid VAD configuration: ") + c.text);
    }
  }
}

TEST(VadTypesTest, SampleCountsOfFieldsSetAfterConstructionAreChecked) {
  // Assigning to a field bypasses the constructor's checks, so each conversion has to check its
  // own field again.
  VadSegmentationConfig config;
  config.maxSpeechDuration = infinity;
  EXPECT_FALSE(config.maxSpeechSamples());  // no limit
  config.maxSpeechDuration = -infinity;
  // Only positive infinity means no limit; the negative one is an error.
  EXPECT_THROW(config.maxSpeechSamples(), VadError);
  config.speechPadding = infinity;
  EXPECT_THROW(config.paddingSamples(), VadError);
  config.minSilenceDuration = -0.5;
  EXPECT_THROW(config.minSilenceSamples(), VadError);
  config.minSpeechDuration = 6e14;  // 9.6e18 samples: just beyond 2^63
  EXPECT_THROW(config.minSpeechSamples(), VadError);
  config.minSpeechDuration = 5e14;  // 8e18 samples: fits
  // The maximum speech, padding and minimum silence set above are still invalid, yet this call
  // succeeds: a conversion looks at its own field and no other.
  EXPECT_EQ(config.minSpeechSamples(), 8'000'000'000'000'000'000);
  config.minSilenceAtMaxSpeech = 0.0999;
  EXPECT_EQ(config.minSplitSilenceSamples(), 1598);  // 1598.4 truncated
}

TEST(VadTypesTest, ErrorTexts) {
  EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
  EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
  EXPECT_STREQ(VadError::modelProcessingFailed("No VAD output").what(), "Model processing failed: No VAD output");
  EXPECT_EQ(VadError::modelProcessingFailed("x").errorDescription(), "Model processing failed: x");
  EXPECT_EQ(VadError::modelProcessingFailed("x").kind(), VadErrorCase::modelProcessingFailed);
  // The textual description is the case name with its quoted detail, or the bare name when the
  // case has none; what() and errorDescription() give the sentence form.
  EXPECT_EQ(VadError::modelProcessingFailed("No VAD output").textualDescription(), "modelProcessingFailed(\"No VAD output\")");
  EXPECT_EQ(VadError::notInitialized().textualDescription(), "notInitialized");
}

}  // namespace vad_types_tests
