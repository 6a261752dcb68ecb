/*
 * Pins the preset configurations, the limits the constructor puts on its arguments, and the test
 * for whether two configurations are compatible. Expected numbers are those left after clamping,
 * so they can differ from the arguments passed. The last test takes the clamps to the int limits.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Tessaro/Diarizer/Sortformer/SortformerConfig.hpp"

namespace sortformer_config_tests {

using tessaro::SortformerConfig;

TEST(SortformerConfigTest, PresetsHoldTheirValuesAfterClamping) {
  struct Row {
    const SortformerConfig& config;
    int chunkLen, right, fifo, updatePeriod;
    std::int64_t melFrames, coreFrames;
  };
  // The last two columns are derived at 8 mel frames per model frame: (1 left + 6 + 7 right) x 8 =
  // 112 and 6 x 8 = 48; for the long preset (1 + 340 + 40) x 8 = 3048.
  const Row rows[] = {
      {SortformerConfig::default_(), 6, 7, 40, 31, 112, 48},
      {SortformerConfig::nvidiaLowLatency(), 6, 7, 188, 144, 112, 48},
      {SortformerConfig::nvidiaHighLatency(), 340, 40, 40, 340, 3048, 2720},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.config.chunkLen, row.chunkLen);
    EXPECT_EQ(row.config.chunkLeftContext, 1);
    EXPECT_EQ(row.config.chunkRightContext, row.right);
    EXPECT_EQ(row.config.fifoLen, row.fifo);
    EXPECT_EQ(row.config.spkcacheLen, 188);
    EXPECT_EQ(row.config.spkcacheUpdatePeriod, row.updatePeriod);
    EXPECT_EQ(row.config.chunkMelFrames(), row.melFrames);
    EXPECT_EQ(row.config.coreFrames(), row.coreFrames);
    EXPECT_FLOAT_EQ(row.config.frameDurationSeconds(), 0.08f);
  }
  EXPECT_EQ(SortformerConfig(), SortformerConfig::default_());
}

TEST(SortformerConfigTest, InitialiserClampsChunkCacheAndUpdatePeriod) {
  const SortformerConfig tiny(0, 0, 0, 2, 1, 100, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
  // The chunk length is raised to 1 first, and the update period's upper limit below uses the
  // raised value.
  EXPECT_EQ(tiny.chunkLen, 1);
  EXPECT_EQ(tiny.spkcacheLen, 16);           // (3 + 1) x 4
  EXPECT_EQ(tiny.spkcacheUpdatePeriod, 3);   // min(100, fifo 2 + chunk 1)
  const SortformerConfig low(10, 0, 0, 40, 188, 2, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
  EXPECT_EQ(low.spkcacheUpdatePeriod, 10);   // never below chunkLen
}

TEST(SortformerConfigTest, CompatibilityIgnoresAllButMelFramesFifoAndCache) {
  const auto& base = SortformerConfig::default_();
  SortformerConfig other = base;
  other.silenceThreshold = 0.9f;
  other.debugMode = true;
  // One more chunk frame and one less of right context keep the sum 1 + 7 + 6 = 14, so the mel
  // frame count stays at 112 and the two remain compatible.
  other.chunkLen = 7;
  other.chunkRightContext = 6;
  EXPECT_TRUE(base.isCompatible(other));
  other.spkcacheLen = 189;
  EXPECT_FALSE(base.isCompatible(other));
  // This preset differs in its FIFO length, 188 against 40; the next one has the same FIFO but
  // other mel frames.
  EXPECT_FALSE(base.isCompatible(SortformerConfig::nvidiaLowLatency()));
  EXPECT_FALSE(base.isCompatible(SortformerConfig::nvidiaHighLatency()));
}

TEST(SortformerConfigTest, ClampsNeverOverflowAtTheIntLimits) {
  constexpr int big = std::numeric_limits<int>::max();
  // fifoLen + chunkLen passes the int range: the update period keeps what was passed.
  const SortformerConfig wide(6, 1, 7, big, 188, 500, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
  EXPECT_EQ(wide.spkcacheUpdatePeriod, 500);
  // (silence slots + 1) x 4 passes the int range: the cache length saturates instead of wrapping.
  const SortformerConfig slots(6, 1, 7, 40, 188, 31, 0.2f, big, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
  EXPECT_EQ(slots.spkcacheLen, big);
  EXPECT_EQ(slots.spkcacheUpdatePeriod, 31);
}

}  // namespace sortformer_config_tests
