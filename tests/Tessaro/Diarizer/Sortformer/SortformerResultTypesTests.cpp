/*
 * Checks the result types that carry flat rows of speaker probabilities, one row per frame. Frame
 * counts are derived by dividing by the speaker count, and the getters check speaker, frame and
 * storage size before they read, giving zero for whatever lies outside.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Tessaro/Diarizer/Sortformer/SortformerChunkResult.hpp"
#include "Tessaro/Diarizer/Sortformer/StreamingUpdateResult.hpp"

namespace sortformer_result_types_tests {

using tessaro::SortformerChunkResult;
using tessaro::StreamingUpdateResult;

TEST(StreamingUpdateResultTest, FrameCountsAreWholeRows) {
  const StreamingUpdateResult result(std::vector<float>(24, 0.1f), std::vector<float>(30, 0.2f), 4);
  EXPECT_EQ(result.confirmedFrameCount(), 6);
  EXPECT_EQ(result.tentativeFrameCount(), 7);  // 30 / 4: a partial row is not a frame
  // A speaker count of 0 gives no frames instead of a division by zero.
  EXPECT_EQ(StreamingUpdateResult({1, 2}, {}, 0).confirmedFrameCount(), 0);
}

TEST(SortformerChunkResultTest, GettersReadInsideTheRowsAndGiveZeroOutside) {
  // Two confirmed frames, one tentative, value = 10 x frame + speaker.
  const SortformerChunkResult result(12, {0, 1, 2, 3, 10, 11, 12, 13}, 2, {100, 101, 102, 103}, 1);
  // The tentative frames follow the confirmed ones: 12 + 2 = 14.
  EXPECT_EQ(result.tentativeStartFrame(), 14);
  struct Row {
    std::int64_t speaker, frame;
    float confirmed, tentative;
  };
  constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  // Speaker 4 needs a check of its own: index 0 × 4 + 4 lies inside the storage and would return
  // 10, the first value of frame 1. The huge pair would overflow if the index were computed before
  // the range checks.
  const Row rows[] = {
      {0, 0, 0, 100}, {3, 1, 13, 0}, {2, 0, 2, 102}, {4, 0, 0, 0},  // speaker = numSpeakers
      {0, 2, 0, 0},                                                 // frame = frameCount
      {-1, 0, 0, 0},  {0, -1, 0, 0}, {huge, huge, 0, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(result.getSpeakerPrediction(row.speaker, row.frame, 4), row.confirmed) << row.speaker << "," << row.frame;
    EXPECT_EQ(result.getTentativePrediction(row.speaker, row.frame, 4), row.tentative) << row.speaker << "," << row.frame;
  }
  // A frame count larger than the stored rows never reads past them.
  const SortformerChunkResult inconsistent(0, {1, 2, 3, 4}, 1000, {}, 5);
  // Frame 999 is within the claimed 1000, but index 999 × 4 = 3996 lies beyond the four stored
  // values.
  EXPECT_EQ(inconsistent.getSpeakerPrediction(0, 999), 0.0f);
  EXPECT_EQ(inconsistent.getTentativePrediction(0, 0), 0.0f);
  // A huge speaker count does no harm on frame 0, where the index is 0 × huge + 1 = 1.
  EXPECT_EQ(inconsistent.getSpeakerPrediction(1, 0, huge), 2.0f);
}

}  // namespace sortformer_result_types_tests
