/*
 * Checks the post-processing settings, which are stored as whole frames of 0.08 s and can also be
 * read and written in seconds. Both the fromSeconds factory and the setters convert by dividing by
 * the frame duration and rounding, and both refuse values that cannot become a frame count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tessaro/Diarizer/Sortformer/SortformerError.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerPostProcessingConfig.hpp"

namespace sortformer_post_processing_config_tests {

using tessaro::SortformerError;
using tessaro::SortformerErrorCase;
using tessaro::SortformerPostProcessingConfig;

TEST(SortformerPostProcessingConfigTest, DefaultHasHalfThresholdsAndNoPaddingOrMinimums) {
  const auto config = SortformerPostProcessingConfig::default_();
  EXPECT_EQ(config.onsetThreshold, 0.5f);
  EXPECT_EQ(config.offsetThreshold, 0.5f);
  EXPECT_EQ(config.onsetPadFrames, 0);
  EXPECT_EQ(config.offsetPadFrames, 0);
  EXPECT_EQ(config.minFramesOn, 0);
  EXPECT_EQ(config.minFramesOff, 0);
  // No value here means that no limit on stored frames was given.
  EXPECT_FALSE(config.maxStoredFrames.has_value());
  EXPECT_EQ(config.numSpeakers, 4);
  EXPECT_FLOAT_EQ(config.frameDurationSeconds, 0.08f);
}

TEST(SortformerPostProcessingConfigTest, SecondsBecomeFramesRoundedHalfAwayFromZero) {
  struct Row {
    float seconds;
    std::int64_t frames;
  };
  // The quotients are chosen around halves: 0.04 / 0.08 = 0.5 gives 1, 0.2 / 0.08 = 2.5 gives 3
  // and 1.0 / 0.08 = 12.5 gives 13, where rounding to even would give 0, 2 and 12. The negative
  // row, -1.5 to -2, rules out adding a half and taking the floor.
  const Row rows[] = {{0.04f, 1}, {0.1f, 1}, {0.2f, 3}, {1.0f, 13}, {-0.12f, -2}, {0.0f, 0}};
  for (const Row& row : rows) {
    const auto config =
        SortformerPostProcessingConfig::fromSeconds(0.4f, 0.3f, row.seconds, row.seconds, row.seconds, row.seconds, 7);
    EXPECT_EQ(config.onsetPadFrames, row.frames) << row.seconds;
    EXPECT_EQ(config.offsetPadFrames, row.frames) << row.seconds;
    EXPECT_EQ(config.minFramesOn, row.frames) << row.seconds;
    EXPECT_EQ(config.minFramesOff, row.frames) << row.seconds;
    EXPECT_EQ(config.onsetThreshold, 0.4f);
    EXPECT_EQ(config.offsetThreshold, 0.3f);
    EXPECT_EQ(config.maxStoredFrames, 7);
  }
}

TEST(SortformerPostProcessingConfigTest, SecondsViewsReadAndWriteThroughTheFrameFields) {
  SortformerPostProcessingConfig config(0.5f, 0.5f, 2, 3, 4, 5);
  EXPECT_FLOAT_EQ(config.onsetPadSeconds(), 0.16f);
  EXPECT_FLOAT_EQ(config.offsetPadSeconds(), 0.24f);
  EXPECT_FLOAT_EQ(config.minDurationOn(), 0.32f);
  EXPECT_FLOAT_EQ(config.minDurationOff(), 0.40f);
  config.setOnsetPadSeconds(0.2f);
  config.setOffsetPadSeconds(1.0f);
  config.setMinDurationOn(-0.12f);
  config.setMinDurationOff(0.04f);
  // Comparing the whole object also shows that the setters left the thresholds alone.
  EXPECT_EQ(config, SortformerPostProcessingConfig(0.5f, 0.5f, 3, 13, -2, 1));
}

TEST(SortformerPostProcessingConfigTest, NonFiniteOrOversizedSecondsAreRefusedWithConfigurationError) {
  // The finite values are refused as well: 1e30 / 0.08 is far beyond the range of a 64-bit frame
  // count.
  const float refused[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), 1e30f, -1e30f,
                           std::numeric_limits<float>::max()};
  for (const float seconds : refused) {
    SortformerPostProcessingConfig config(0.5f, 0.5f, 2, 3, 4, 5);
    const SortformerPostProcessingConfig before = config;
    try {
      config.setMinDurationOff(seconds);
      ADD_FAILURE() << seconds << " was accepted";
    } catch (const SortformerError& error) {
      EXPECT_EQ(error.kind(), SortformerErrorCase::configurationError);
      // The message has to name the setting that was refused.
      EXPECT_NE(std::string(error.what()).find("minDurationOff"), std::string::npos) << error.what();
    }
    // The value must be checked before it is stored, so a refused setter leaves the old frame
    // count in place.
    EXPECT_EQ(config, before);
    EXPECT_THROW(SortformerPostProcessingConfig::fromSeconds(0.5f, 0.5f, 0, seconds, 0, 0), SortformerError);
  }
}

}  // namespace sortformer_post_processing_config_tests
