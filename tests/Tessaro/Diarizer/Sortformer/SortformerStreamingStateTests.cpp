/*
 * Checks the buffers a streaming state owns at three moments: just built from a configuration,
 * after cleanup(), and when built from an extreme configuration. A fresh state must hold no rows
 * yet already have memory for them, while cleanup() must give that memory back.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Tessaro/Diarizer/Sortformer/SortformerStreamingState.hpp"

namespace sortformer_streaming_state_tests {

using tessaro::SortformerConfig;
using tessaro::SortformerStreamingState;

TEST(SortformerStreamingStateTest, FreshStateIsEmptyWithCapacityForASteadyUpdate) {
  struct Row {
    const SortformerConfig& config;
    std::size_t cacheRows, fifoRows;
  };
  const Row rows[] = {
      {SortformerConfig::default_(), 188 + 31, 40 + 6},
      {SortformerConfig::nvidiaHighLatency(), 188 + 340, 40 + 340},
  };
  for (const Row& row : rows) {
    const SortformerStreamingState state(row.config);
    EXPECT_TRUE(state.spkcache.empty());
    EXPECT_TRUE(state.fifo.empty());
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_FALSE(state.spkcachePreds.has_value());
    EXPECT_FALSE(state.fifoPreds.has_value());
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    EXPECT_EQ(state.silenceFrameCount, 0);
    // Capacity counts floats, 512 to a row, so the default preset needs room for 219 * 512 =
    // 112128 of them. The check is "at least" because a vector may reserve more than it is asked
    // for.
    EXPECT_GE(state.spkcache.capacity(), row.cacheRows * 512);
    EXPECT_GE(state.fifo.capacity(), row.fifoRows * 512);
  }
}

TEST(SortformerStreamingStateTest, CleanupEmptiesEverythingAndLeavesNoSilenceMean) {
  SortformerStreamingState state(SortformerConfig::default_());
  state.spkcache.assign(512 * 2, 1.0f);
  state.spkcacheLength = 2;
  state.spkcachePreds = std::vector<float>(8, 0.5f);
  state.fifo.assign(512, 2.0f);
  state.fifoLength = 1;
  state.fifoPreds = std::vector<float>(4, 0.5f);
  state.meanSilenceEmbedding[0] = 3.0f;
  state.silenceFrameCount = 5;
  state.cleanup();
  EXPECT_EQ(state, SortformerStreamingState());
  EXPECT_TRUE(state.meanSilenceEmbedding.empty());  // not zero-filled
  // Clearing the vector alone would keep its allocation, so emptiness does not prove that the
  // memory was released.
  EXPECT_EQ(state.spkcache.capacity(), 0u);
}

TEST(SortformerStreamingStateTest, AbsurdCapacitiesAreNotReservedUpFront) {
  const SortformerConfig huge(6, 1, 7, 40, std::numeric_limits<int>::max(), 31, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f,
                              0.5f, false);
  const SortformerStreamingState state(huge);
  // The largest int times 512 is about 1.1e12 floats; the bound here is 4194304, which is 8192
  // rows.
  EXPECT_LE(state.spkcache.capacity(), std::size_t{1} << 22);
  EXPECT_EQ(state.meanSilenceEmbedding.size(), 512u);
}

}  // namespace sortformer_streaming_state_tests
