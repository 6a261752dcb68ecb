/*
 * Pins the defaults of the diarizer configuration, its two ways of reaching a setting, and the
 * rules validate applies. Settings live in nested groups, while flat accessors return references
 * into the same fields, so the tests write through one and read through the other. The validation
 * tests start from the defaults, change a setting or two and compare the error kind and text, or
 * expect no error right at the limits. The remaining tests cover the speaker-count copies and the
 * wording of the errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"

namespace offline_diarizer_config_tests {

using tessaro::OfflineDiarizationError;
using tessaro::OfflineDiarizationErrorCase;
using tessaro::OfflineDiarizerConfig;

namespace {

// The error validate() throws, or none.
std::optional<OfflineDiarizationError> validationError(const OfflineDiarizerConfig& config) {
  // Only the configuration error is caught; an exception of another type escapes and fails the
  // test that called this.
  try {
    config.validate();
  } catch (const OfflineDiarizationError& error) {
    return error;
  }
  return std::nullopt;
}

// One invalid setting: the change made to a default config, the kind of error expected and the
// detail text without its prefix.
struct ValidationCase {
  std::function<void(OfflineDiarizerConfig&)> change;
  OfflineDiarizationErrorCase kind;
  std::string text;
};

}  // namespace

TEST(OfflineDiarizerConfigTest, PresetsAndDerivedSampleCounts) {
  const auto config = OfflineDiarizerConfig::default_();
  EXPECT_EQ(config, OfflineDiarizerConfig());
  EXPECT_EQ(config.segmentation.windowDurationSeconds, 10.0);
  EXPECT_EQ(config.segmentation.sampleRate, 16000);
  EXPECT_EQ(config.segmentation.stepRatio, 0.2);
  EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.5f);
  EXPECT_EQ(config.embedding.batchSize, 32);
  EXPECT_TRUE(config.embedding.excludeOverlap);
  EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 1.0);
  EXPECT_EQ(config.clustering.threshold, 0.6);
  EXPECT_EQ(config.clustering.warmStartFa, 0.07);
  EXPECT_EQ(config.clustering.warmStartFb, 0.8);
  // The three speaker counts are optionals, so this holds only when none of them is set.
  EXPECT_FALSE(config.clustering.numSpeakers || config.clustering.minSpeakers || config.clustering.maxSpeakers);
  EXPECT_EQ(config.vbx.maxIterations, 20);
  EXPECT_EQ(config.vbx.convergenceTolerance, 0.0001);
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.1);
  EXPECT_FALSE(config.export_.embeddingsPath);
  EXPECT_NO_THROW(config.validate());
  // 10 s at 16000 samples per second give 160000 samples, and a step ratio of 0.2 gives 32000.
  EXPECT_EQ(config.samplesPerWindow(), 160000);
  EXPECT_EQ(config.samplesPerStep(), 32000);

  auto short_ = config;
  short_.windowDuration() = 0.5;
  short_.segmentationStepRatio() = 0.00001;
  // 0.5 s * 16000 = 8000 samples per window, and 8000 * 0.00001 = 0.08 samples per step. A step of
  // 0 would never advance the window, hence the minimum of one.
  EXPECT_EQ(short_.samplesPerWindow(), 8000);
  EXPECT_EQ(short_.samplesPerStep(), 1);  // 0.08 is raised to one sample
}

TEST(OfflineDiarizerConfigTest, FlatAccessorsAndTheFlatConstructorReachTheNestedFields) {
  // The values all differ, so two swapped parameters would show up in the checks below.
  OfflineDiarizerConfig config(0.7, 0.1, 0.9, 5.0, 8000, 0.5, 16, false, 2.0, 0.3, 0.6f, 0.4f, 0.25, 0.125, 10, 0.001,
                               std::string("/tmp/embeddings.json"));
  EXPECT_EQ(config.clustering.threshold, 0.7);
  EXPECT_EQ(config.clustering.warmStartFa, 0.1);
  EXPECT_EQ(config.clustering.warmStartFb, 0.9);
  // The nested order is not that of the constructor: 0.25 and 0.125 are its 13th and 14th
  // arguments but the third and fourth fields here, and the step ratio 0.5 moves from sixth to
  // fifth.
  EXPECT_EQ(config.segmentation, (OfflineDiarizerConfig::Segmentation{5.0, 8000, 0.25, 0.125, 0.5, 0.6f, 0.4f}));
  EXPECT_EQ(config.embedding, (OfflineDiarizerConfig::Embedding{16, false, 2.0}));
  EXPECT_EQ(config.vbx, (OfflineDiarizerConfig::VBx{10, 0.001}));
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.3);
  EXPECT_EQ(config.export_.embeddingsPath, "/tmp/embeddings.json");

  // This accessor and embeddingExcludeOverlap are two names for one field: the write through the
  // first is read through the second.
  config.shouldExcludeOverlaps() = true;
  EXPECT_TRUE(config.embeddingExcludeOverlap());
  config.Fa() = 0.2;
  config.maxVBxIterations() = 3;
  config.minGapDuration() = 0.0;
  // The accessor exposes the optional itself, so the path can be cleared as well as replaced.
  config.embeddingExportPath().reset();
  config.speechOffsetThreshold() = 0.1f;
  EXPECT_EQ(config.clustering.warmStartFa, 0.2);
  EXPECT_EQ(config.vbx.maxIterations, 3);
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.0);
  EXPECT_FALSE(config.export_.embeddingsPath);
  EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.1f);
}

TEST(OfflineDiarizerConfigTest, ValidateReportsTheFirstFailingCheckWithItsText) {
  using Kind = OfflineDiarizationErrorCase;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Limits are probed from just outside where possible: 1.4142135623730954 is the next double
  // above sqrt(2), and 33 is one past the largest batch. The offset of 0.6 is wrong only relative
  // to the default onset of 0.5. The window errors report samples, not seconds: 0.5 s at 1 Hz is
  // half a sample, and 134218 s * 16000 = 2147488000 exceeds the 32-bit limit of 2147483647.
  const std::vector<ValidationCase> cases = {
      {[](auto& c) { c.clusteringThreshold() = 0.0; }, Kind::invalidConfiguration,
       "clustering.threshold must be within (0, sqrt(2)], got 0.0"},
      {[](auto& c) { c.clusteringThreshold() = 1.4142135623730954; }, Kind::invalidConfiguration,
       "clustering.threshold must be within (0, sqrt(2)], got 1.4142135623730954"},
      {[&](auto& c) { c.clusteringThreshold() = nan; }, Kind::invalidConfiguration,
       "clustering.threshold must be within (0, sqrt(2)], got nan"},
      {[](auto& c) { c.Fb() = -0.5; }, Kind::invalidConfiguration, "clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=-0.5)"},
      {[](auto& c) { c.windowDuration() = 0.0; }, Kind::invalidConfiguration,
       "segmentation.windowDurationSeconds must be positive, got 0.0"},
      {[](auto& c) { c.sampleRate() = 0; }, Kind::invalidConfiguration, "sampleRate must be positive"},
      {[](auto& c) { c.segmentationStepRatio() = 1.5; }, Kind::invalidConfiguration,
       "segmentation.stepRatio must be within (0, 1], got 1.5"},
      {[](auto& c) { c.embeddingBatchSize() = 0; }, Kind::invalidBatchSize, "embeddingBatchSize must be > 0"},
      {[](auto& c) { c.embeddingBatchSize() = 33; }, Kind::invalidBatchSize,
       "embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {[](auto& c) { c.maxVBxIterations() = 0; }, Kind::invalidConfiguration, "maxVBxIterations must be > 0, got 0"},
      {[](auto& c) { c.convergenceTolerance() = 0; }, Kind::invalidConfiguration, "convergenceTolerance must be positive"},
      {[](auto& c) { c.minSegmentDuration() = -1; }, Kind::invalidConfiguration, "embedding.minSegmentDuration must be >= 0"},
      {[](auto& c) { c.minGapDuration() = -0.1; }, Kind::invalidConfiguration, "minGapDuration must be >= 0"},
      {[](auto& c) { c.segmentationMinDurationOn() = -1; }, Kind::invalidConfiguration, "segmentation.minDurationOn must be >= 0"},
      {[](auto& c) { c.segmentationMinDurationOff() = -1; }, Kind::invalidConfiguration, "segmentation.minDurationOff must be >= 0"},
      {[](auto& c) { c.speechOnsetThreshold() = 1.0001f; }, Kind::invalidConfiguration,
       "speechOnsetThreshold must be within [0, 1], got 1.0001"},
      {[](auto& c) { c.speechOffsetThreshold() = 0.6f; }, Kind::invalidConfiguration,
       "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
      {[](auto& c) { c.sampleRate() = 1; c.windowDuration() = 0.5; }, Kind::invalidConfiguration,
       "segmentation window must hold 1 to 2147483647 samples, got 0.5"},
      {[](auto& c) { c.windowDuration() = std::numeric_limits<double>::infinity(); }, Kind::invalidConfiguration,
       "segmentation window must hold 1 to 2147483647 samples, got inf"},
      {[](auto& c) { c.windowDuration() = 134218.0; }, Kind::invalidConfiguration,
       "segmentation window must hold 1 to 2147483647 samples, got 2147488000.0"},
      // Both the threshold and the step ratio are wrong: the threshold is reported.
      {[](auto& c) { c.clusteringThreshold() = 2.0; c.segmentationStepRatio() = 0.0; }, Kind::invalidConfiguration,
       "clustering.threshold must be within (0, sqrt(2)], got 2.0"},
  };
  for (const auto& testCase : cases) {
    // Each case starts from fresh defaults, so a change cannot leak into the next one and hide
    // which check fired.
    auto config = OfflineDiarizerConfig::default_();
    testCase.change(config);
    const auto before = config;
    const auto error = validationError(config);
    // Asserted rather than expected, because the lines below dereference the optional.
    ASSERT_TRUE(error) << testCase.text;
    EXPECT_EQ(error->kind(), testCase.kind) << testCase.text;
    // The detail holds the bare text, while the description puts a prefix in front that depends on
    // the kind.
    EXPECT_EQ(error->detail(), testCase.text);
    const std::string prefix = testCase.kind == Kind::invalidBatchSize ? "Invalid batch size: " : "Invalid configuration: ";
    EXPECT_EQ(error->errorDescription(), prefix + testCase.text);
    if (before == before) {  // a NaN field never compares equal
      EXPECT_EQ(config, before);
    }
  }
}

TEST(OfflineDiarizerConfigTest, ValidateAcceptsTheBoundaries) {
  // These are the accepted counterparts of the refused values above: ranges are closed at sqrt(2),
  // at ratio 1 and at batch sizes 1 and 32. A rate of 1 Hz with a 1 s window gives exactly one
  // sample, the smallest window allowed.
  const std::vector<std::function<void(OfflineDiarizerConfig&)>> passing = {
      [](auto& c) { c.clusteringThreshold() = std::sqrt(2.0); },
      [](auto& c) { c.segmentationStepRatio() = 1.0; },
      [](auto& c) { c.embeddingBatchSize() = 32; },
      [](auto& c) { c.embeddingBatchSize() = 1; },
      [](auto& c) { c.speechOnsetThreshold() = 1.0f; },
      [](auto& c) { c.speechOffsetThreshold() = 0.0f; },
      [](auto& c) { c.minSegmentDuration() = 0.0; },
      [](auto& c) { c.sampleRate() = 1; c.windowDuration() = 1.0; },
      [](auto& c) { c.windowDuration() = 134217.0; },  // 2147472000 samples
  };
  for (std::size_t i = 0; i < passing.size(); ++i) {
    auto config = OfflineDiarizerConfig::default_();
    passing[i](config);
    // The streamed message is evaluated only when the expectation fails, so the empty optional is
    // not dereferenced on success.
    EXPECT_FALSE(validationError(config)) << "case " << i << ": " << validationError(config)->what();
  }
}

TEST(OfflineDiarizerConfigTest, SpeakerCountsReplaceEachOther) {
  auto bounded = OfflineDiarizerConfig::default_().withSpeakers(2, 5);
  EXPECT_EQ(bounded.clustering.minSpeakers, 2);
  EXPECT_EQ(bounded.clustering.maxSpeakers, 5);
  // An exact count clears both bounds in the copy; otherwise the old limits 2 and 5 would remain
  // beside it.
  const auto exact = bounded.withSpeakers(3);
  EXPECT_EQ(exact.clustering.numSpeakers, 3);
  EXPECT_FALSE(exact.clustering.minSpeakers || exact.clustering.maxSpeakers);
  // The explicit nullopt selects the form with two bounds and leaves the upper one open. It also
  // drops the exact count of 3.
  const auto reopened = exact.withSpeakers(2, std::nullopt);
  EXPECT_EQ(reopened.clustering.minSpeakers, 2);
  EXPECT_FALSE(reopened.clustering.maxSpeakers || reopened.clustering.numSpeakers);
  // Nothing is checked: a minimum above the maximum passes through.
  EXPECT_EQ(exact.withSpeakers(6, 2).clustering.minSpeakers, 6);
  EXPECT_EQ(bounded.clustering.minSpeakers, 2);  // the original is unchanged
}

TEST(OfflineDiarizerConfigTest, ErrorTexts) {
  EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
  // This kind carries no detail, so its text stands alone without a colon.
  EXPECT_EQ(OfflineDiarizationError::noSpeechDetected().detail(), "");
  EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("FBank").what(), "Model not loaded: FBank");
  EXPECT_STREQ(OfflineDiarizationError::processingFailed("x").what(), "Processing failed: x");
  EXPECT_STREQ(OfflineDiarizationError::exportFailed("y").what(), "Failed to export data: y");
  EXPECT_EQ(OfflineDiarizationError::exportFailed("y").kind(), OfflineDiarizationErrorCase::exportFailed);
}

}  // namespace offline_diarizer_config_tests
