/*
 * Feeds hand-made speaker probabilities to a timeline and checks the speech segments that come
 * out, whether the frames arrive in one block or chunk by chunk. frames() builds a recording with
 * four values per frame, slice() and stream() cut it into confirmed frames plus look-ahead, and
 * summary() reduces the result to comparable tuples. Speech that later frames may still change
 * must stay in tentativeSegments(), and moves to segments() once it is settled or finalize() is
 * called. Further tests cover frame and time conversion, the storage cap, reads out of range and a
 * concurrent reader.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <tuple>

#include "Tessaro/Diarizer/Sortformer/SortformerError.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerTimeline.hpp"

namespace sortformer_timeline_tests {

using tessaro::SortformerChunkResult;
using tessaro::SortformerPostProcessingConfig;
using tessaro::SortformerSegment;
using tessaro::SortformerTimeline;

namespace {

struct Speech {
  std::int64_t speaker, from, to;  // frames [from, to) at 0.9
};

// n frames of 4 speakers, silent (0.1) except the given stretches.
std::vector<float> frames(std::int64_t n, std::initializer_list<Speech> speech, float level = 0.9f) {
  std::vector<float> values(static_cast<std::size_t>(n * 4), 0.1f);
  // Values are stored frame by frame, so speaker 2 at frame 9 sits at 9 * 4 + 2 = 38. Nothing is
  // bounds-checked: speaker must be 0 to 3 and the stretch must lie within n.
  for (const Speech& s : speech)
    for (std::int64_t f = s.from; f < s.to; ++f) values[f * 4 + s.speaker] = level;
  return values;
}

// Frames [first, first + count) of a whole recording's predictions.
std::vector<float> slice(const std::vector<float>& all, std::int64_t first, std::int64_t count) {
  // Offsets count floats, not frames, hence the factor 4. The recording must hold at least first +
  // count frames.
  return {all.begin() + first * 4, all.begin() + (first + count) * 4};
}

// Streams a recording as chunks of `core` confirmed frames each followed by `look` look-ahead
// frames, as the diarizer does; stops once a chunk's look-ahead would pass the end.
void stream(SortformerTimeline& timeline, const std::vector<float>& all, std::int64_t core, std::int64_t look,
            std::int64_t chunks) {
  // The look-ahead of one chunk is sent again as confirmed frames later: with core 6 and look 7,
  // chunk 0 confirms frames 0 to 5 and previews 6 to 12, then chunk 1 confirms 6 to 11. The loop
  // runs exactly `chunks` times, so the recording needs chunks * core + look frames.
  for (std::int64_t c = 0; c < chunks; ++c) {
    timeline.addChunk(
        SortformerChunkResult(c * core, slice(all, c * core, core), core, slice(all, (c + 1) * core, look), look));
  }
}

using Summary = std::vector<std::tuple<std::int64_t, std::int64_t, bool>>;

// The id is left out because two segments with equal bounds still get different ids, which would
// make every comparison fail.
Summary summary(const std::vector<SortformerSegment>& segments) {
  Summary out;
  for (const auto& segment : segments) out.emplace_back(segment.startFrame, segment.endFrame, segment.isFinalized);
  return out;
}

SortformerPostProcessingConfig withFrames(std::int64_t onPad, std::int64_t offPad, std::int64_t minOn,
                                          std::int64_t minOff) {
  // Both thresholds stay at 0.5, so a test varies only the pads and the minimum lengths.
  return {0.5f, 0.5f, onPad, offPad, minOn, minOff};
}

}  // namespace

TEST(SortformerSegmentTest, DerivedValuesAndHostOperations) {
  SortformerSegment segment(2, 10, 20, true);
  EXPECT_EQ(segment.length(), 10);
  EXPECT_FLOAT_EQ(segment.startTime(), 0.8f);
  EXPECT_FLOAT_EQ(segment.endTime(), 1.6f);
  EXPECT_FLOAT_EQ(segment.duration(), 0.8f);
  EXPECT_EQ(segment.speakerLabel(), "Speaker 2");
  EXPECT_NE(segment.id, SortformerSegment(2, 10, 20, true).id);
  const SortformerSegment touching(2, 20, 30, false);
  // Ranges that merely touch, one ending at 20 and the other starting there, count as overlapping;
  // a gap of one frame does not. This is what lets absorb() join neighbours without losing frames.
  EXPECT_TRUE(segment.overlaps(touching));
  EXPECT_FALSE(segment.overlaps(SortformerSegment(2, 21, 30, false)));
  segment.absorb(touching);
  EXPECT_EQ(std::make_pair(segment.startFrame, segment.endFrame), std::make_pair(std::int64_t{10}, std::int64_t{30}));
  segment.extendEnd(25);  // never shrinks
  segment.extendStart(4);
  EXPECT_EQ(std::make_pair(segment.startFrame, segment.endFrame), std::make_pair(std::int64_t{4}, std::int64_t{30}));
}

TEST(SortformerSegmentTest, TimesBecomeRoundedFramesAndNonFiniteTimesAreRefused) {
  const auto segment = SortformerSegment::fromTimes(1, 0.2f, 1.0f, true);
  EXPECT_EQ(segment.startFrame, 3);  // 2.5 rounds away from zero
  EXPECT_EQ(segment.endFrame, 13);
  EXPECT_TRUE(segment.isFinalized);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each row fails differently: a NaN start, an infinite end, a finite end whose frame number of
  // about 1.25e31 does not fit in 64 bits, and a zero frame duration that makes the division
  // infinite.
  for (const auto& [start, end, frameDuration] :
       {std::tuple{nan, 1.0f, 0.08f}, std::tuple{0.0f, inf, 0.08f}, std::tuple{0.0f, 1e30f, 0.08f},
        std::tuple{0.5f, 1.0f, 0.0f}}) {
    try {
      SortformerSegment::fromTimes(0, start, end, false, frameDuration);
      ADD_FAILURE() << start << " " << end << " " << frameDuration;
    } catch (const tessaro::SortformerError& error) {
      EXPECT_EQ(error.kind(), tessaro::SortformerErrorCase::configurationError);
    }
  }
}

TEST(SortformerTimelineTest, DefaultConfigurationSegmentsWithHysteresis) {
  struct Row {
    const char* name;
    std::vector<float> predictions;
    Summary speaker0;
  };
  std::vector<float> halfKeepsOpen = frames(30, {{0, 10, 20}});
  // Frame 21 is the first one below the threshold, so the segment grows from [10, 20) to [10, 21).
  halfKeepsOpen[20 * 4] = 0.5f;  // exactly the offset threshold: still active
  std::vector<float> halfNeverOpens = frames(30, {});
  // Opening needs a value strictly above the threshold, while staying open accepts equality; the
  // two rows built from these arrays pin down both sides.
  for (int f = 3; f < 8; ++f) halfNeverOpens[f * 4] = 0.5f;  // exactly the onset threshold: no onset
  const Row rows[] = {
      {"one burst", frames(30, {{0, 10, 20}}), {{10, 20, true}}},
      {"two bursts one frame apart", frames(30, {{0, 10, 20}, {0, 21, 25}}), {{10, 20, true}, {21, 25, true}}},
      {"0.5 keeps an active speaker open", halfKeepsOpen, {{10, 21, true}}},
      {"0.5 starts nothing", halfNeverOpens, {}},
  };
  for (const Row& row : rows) {
    SortformerTimeline timeline;
    timeline.addChunk(SortformerChunkResult(0, row.predictions, 30, {}, 0));
    EXPECT_EQ(summary(timeline.segments()[0]), row.speaker0) << row.name;
    EXPECT_TRUE(timeline.tentativeSegments()[0].empty()) << row.name;
  }
  SortformerTimeline timeline;
  timeline.addChunk(SortformerChunkResult(0, frames(30, {{0, 10, 20}}), 30, {}, 0));
  const auto segment = timeline.segments()[0].at(0);
  EXPECT_FLOAT_EQ(segment.startTime(), 0.8f);
  EXPECT_FLOAT_EQ(segment.endTime(), 1.6f);
  EXPECT_EQ(segment.speakerIndex, 0);
}

TEST(SortformerTimelineTest, PaddingMinimumLengthAndGapMergingInOneBlock) {
  struct Row {
    const char* name;
    SortformerPostProcessingConfig config;
    std::vector<float> predictions;
    bool finalizeAfter;
    Summary speaker0;
  };
  // The length and gap limits are inclusive. With minFramesOn 3, a burst of 3 frames goes and one
  // of 4 stays. With minFramesOff 2, speech starting at frame 2 is joined to frame 0 as if an
  // earlier segment had ended there.
  const Row rows[] = {
      {"onset pad reaches back to frame 0", withFrames(5, 0, 0, 0), frames(40, {{0, 2, 10}}), false, {{0, 10, true}}},
      {"offset pad moves the end", withFrames(0, 3, 0, 0), frames(40, {{0, 2, 10}}), false, {{2, 13, true}}},
      {"a burst of exactly minFramesOn is dropped", withFrames(0, 0, 3, 0), frames(40, {{0, 10, 13}, {0, 20, 24}}),
       false, {{20, 24, true}}},
      {"minFramesOff 2 merges a gap of 1", withFrames(0, 0, 0, 2), frames(40, {{0, 10, 20}, {0, 21, 30}}), false,
       {{10, 30, true}}},
      {"minFramesOff 2 keeps a gap of 3", withFrames(0, 0, 0, 2), frames(40, {{0, 10, 20}, {0, 23, 30}}), false,
       {{10, 20, true}, {23, 30, true}}},
      {"an onset near frame 0 opens at 0", withFrames(0, 0, 0, 2), frames(40, {{0, 2, 6}}), false, {{0, 6, true}}},
      {"a trailing segment of minFramesOn frames is kept by finalize", withFrames(0, 0, 3, 0),
       frames(40, {{0, 37, 40}}), true, {{37, 40, false}}},
  };
  for (const Row& row : rows) {
    if (row.finalizeAfter) {
      // Finalizing is tested through the constructor, with no look-ahead, so the burst is still
      // open when the frames run out. It is kept at length 3 although the same length is dropped
      // when a burst closes normally.
      const SortformerTimeline batch(row.predictions, row.config, true);
      EXPECT_EQ(summary(batch.segments()[0]), row.speaker0) << row.name;
      continue;
    }
    SortformerTimeline timeline(row.config);
    // Speaker 0 also talks in the three look-ahead frames, 40 to 42. None of that may show up in
    // segments(), which the exact comparison below would reveal.
    timeline.addChunk(SortformerChunkResult(0, row.predictions, 40, frames(3, {{0, 0, 3}}), 3));
    EXPECT_EQ(summary(timeline.segments()[0]), row.speaker0) << row.name;
  }
}

TEST(SortformerTimelineTest, SpeechOpenAtAChunkEdgeStaysTentativeUntilItEnds) {
  SortformerTimeline timeline;
  const std::vector<float> all = frames(40, {{1, 4, 15}});
  stream(timeline, all, 6, 7, 1);
  EXPECT_TRUE(timeline.segments()[1].empty());
  // Speech is still open after frame 5, so its provisional end is the last frame seen: 6 confirmed
  // plus 7 look-ahead gives 13.
  EXPECT_EQ(summary(timeline.tentativeSegments()[1]), (Summary{{4, 13, false}}));  // to the look-ahead's end
  EXPECT_EQ(timeline.activeSpeakers(), (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(timeline.activeStarts()[1], 4);
  // Starts at 1 because stream() has already delivered chunk 0, and stream() itself can only begin
  // at frame 0. The speech ends at 15, inside chunk 2, and must come out as one segment rather
  // than one piece per chunk.
  for (std::int64_t c = 1; c < 4; ++c) {
    timeline.addChunk(
        SortformerChunkResult(c * 6, slice(all, c * 6, 6), 6, slice(all, (c + 1) * 6, 7), 7));
  }
  EXPECT_EQ(summary(timeline.segments()[1]), (Summary{{4, 15, true}}));
  EXPECT_TRUE(timeline.tentativeSegments()[1].empty());
  EXPECT_EQ(timeline.recentSegments()[1], (SortformerTimeline::FrameRange{4, 15}));
}

TEST(SortformerTimelineTest, SegmentsClosedNearTheChunkEdgeWaitAndAreNeverLost) {
  // Chunks of 6 confirmed frames and 7 look-ahead frames; speaker 0's first burst ends at frame
  // 5, within minFramesOff (or the pads) of the first chunk's end.
  struct Row {
    const char* name;
    SortformerPostProcessingConfig config;
    std::vector<float> recording;
    Summary afterFirstTentative;  // the waiting segment, shown among the tentative ones
    Summary final;                // after three chunks
  };
  // After the first chunk 6 frames are confirmed, and a burst ending at 5 with minFramesOff 2 can
  // still be joined by an onset at 7. An onset at 8 leaves a gap of 3 and stays separate. In the
  // padded row the bursts grow to [1, 6) and [6, 10), which touch and merge into [1, 10).
  const Row rows[] = {
      {"continued across the edge", withFrames(0, 0, 0, 2), frames(30, {{0, 3, 5}, {0, 7, 9}}),
       {{3, 9, false}},  // the look-ahead already continues it
       {{3, 9, true}}},
      {"not continued: final once the horizon passes", withFrames(0, 0, 0, 2), frames(30, {{0, 3, 5}}),
       {{3, 5, false}},
       {{3, 5, true}}},
      {"an onset that does not continue it", withFrames(0, 0, 0, 2), frames(30, {{0, 3, 5}, {0, 8, 10}}),
       {{3, 5, false}, {8, 10, false}},
       {{3, 5, true}, {8, 10, true}}},
      {"pads across the edge", withFrames(1, 1, 0, 0), frames(30, {{0, 2, 5}, {0, 7, 9}}),
       {{1, 10, false}},
       {{1, 10, true}}},
  };
  for (const Row& row : rows) {
    SortformerTimeline timeline(row.config);
    stream(timeline, row.recording, 6, 7, 1);
    // A segment listed here too early would have to be changed when the next onset joins it, so it
    // must wait among the tentative ones.
    EXPECT_TRUE(timeline.segments()[0].empty()) << row.name;
    EXPECT_EQ(summary(timeline.tentativeSegments()[0]), row.afterFirstTentative) << row.name;
    for (std::int64_t c = 1; c < 3; ++c) {
      timeline.addChunk(SortformerChunkResult(c * 6, slice(row.recording, c * 6, 6), 6,
                                              slice(row.recording, (c + 1) * 6, 7), 7));
    }
    EXPECT_EQ(summary(timeline.segments()[0]), row.final) << row.name;
    EXPECT_TRUE(timeline.tentativeSegments()[0].empty()) << row.name;
  }
}

TEST(SortformerTimelineTest, FinalizeMovesTheWaitingSegmentAndTheLookAhead) {
  SortformerTimeline timeline(withFrames(0, 0, 0, 2));
  // The 13 frames are exactly one chunk of 6 plus 7. Speaker 0 has a closed segment that is
  // waiting, while speaker 2 is heard only in the look-ahead, so finalize() has to move both
  // kinds.
  const std::vector<float> all = frames(13, {{0, 3, 5}, {2, 9, 13}});
  stream(timeline, all, 6, 7, 1);
  timeline.finalize();
  // The segment moves to the confirmed list but keeps isFinalized false, since it was forced out
  // rather than settled by later frames.
  EXPECT_EQ(summary(timeline.segments()[0]), (Summary{{3, 5, false}}));
  EXPECT_EQ(summary(timeline.segments()[2]), (Summary{{9, 13, false}}));
  for (const auto& list : timeline.tentativeSegments()) EXPECT_TRUE(list.empty());
  EXPECT_EQ(timeline.numFrames(), 13);
  EXPECT_EQ(timeline.numTentative(), 0);
  // The look-ahead frames are appended after the confirmed ones, so the stored predictions equal
  // the whole recording.
  EXPECT_EQ(timeline.framePredictions(), all);
  // Nothing is waiting any more: a later chunk cannot list it twice.
  timeline.addChunk(SortformerChunkResult(13, frames(6, {}), 6, {}, 0));
  EXPECT_EQ(summary(timeline.segments()[0]), (Summary{{3, 5, false}}));
  EXPECT_TRUE(timeline.tentativeSegments()[0].empty());
}

TEST(SortformerTimelineTest, BatchConstructionFinalizesEverySegment) {
  const std::vector<float> all = frames(20, {{0, 3, 8}, {1, 15, 19}, {2, 16, 20}});
  SortformerTimeline complete(all, withFrames(0, 0, 0, 2), true);
  EXPECT_EQ(summary(complete.segments()[0]), (Summary{{3, 8, true}}));
  // The end at 19 plus minFramesOff 2 reaches 21, past the 20 frames available, so a later onset
  // could still have joined it.
  EXPECT_EQ(summary(complete.segments()[1]), (Summary{{15, 19, false}}));  // within the horizon of the end
  EXPECT_EQ(summary(complete.segments()[2]), (Summary{{16, 20, false}}));  // open at the end
  for (const auto& list : complete.tentativeSegments()) EXPECT_TRUE(list.empty());
  EXPECT_EQ(complete.numFrames(), 20);
  // Without finalizing, the same two segments remain tentative, which shows that the flag alone
  // moves them.
  SortformerTimeline open(all, withFrames(0, 0, 0, 2), false);
  EXPECT_EQ(summary(open.tentativeSegments()[1]), (Summary{{15, 19, false}}));
  EXPECT_EQ(summary(open.tentativeSegments()[2]), (Summary{{16, 20, false}}));
  EXPECT_TRUE(open.segments()[2].empty());
}

TEST(SortformerTimelineTest, StoredFramesAreCappedWhileTheCountGoesOn) {
  SortformerPostProcessingConfig config;
  config.maxStoredFrames = 100;
  SortformerTimeline timeline(config);
  std::vector<float> all(150 * 4);
  // Each value is distinct, so a window shifted by even one position would be noticed.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<float>(i) / 1000.0f;
  for (int c = 0; c < 3; ++c) timeline.addChunk(SortformerChunkResult(c * 50, slice(all, c * 50, 50), 50, {}, 0));
  EXPECT_EQ(timeline.numFrames(), 150);
  EXPECT_EQ(timeline.framePredictions(), slice(all, 50, 100));
  // Frame numbers stay absolute after old frames are dropped. Of 150 frames the last 100 remain,
  // so frame 49 reads as 0 and frame 50 still gives index 50 * 4 = 200. Speaker 4 and frame 150
  // are out of range and also read as 0.
  EXPECT_EQ(timeline.probability(0, 49), 0.0f);
  EXPECT_EQ(timeline.probability(0, 50), all[200]);
  EXPECT_EQ(timeline.probability(3, 149), all[599]);
  EXPECT_EQ(timeline.probability(4, 100), 0.0f);
  EXPECT_EQ(timeline.probability(0, 150), 0.0f);
  // Duration follows the full count, 150 * 0.08 s, not the 100 stored frames.
  EXPECT_FLOAT_EQ(timeline.duration(), 12.0f);
}

TEST(SortformerTimelineTest, LookAheadReadsAndResetAndInconsistentChunks) {
  SortformerTimeline timeline;
  timeline.addChunk(SortformerChunkResult(0, frames(6, {}), 6, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, 2));
  EXPECT_EQ(timeline.numTentative(), 2);
  EXPECT_FLOAT_EQ(timeline.tentativeDuration(), 0.64f);
  // Look-ahead frames are numbered from 0 within the look-ahead: speaker 3 at frame 1 is index 7,
  // the last value.
  EXPECT_EQ(timeline.tentativeProbability(3, 1), 0.8f);
  EXPECT_EQ(timeline.tentativeProbability(0, 2), 0.0f);
  EXPECT_EQ(timeline.tentativeProbability(-1, 0), 0.0f);
  // A frame count beyond the values delivered counts only the rows present.
  timeline.addChunk(SortformerChunkResult(6, frames(2, {{0, 0, 2}}), 50, {}, 9));
  // The chunk claims 50 frames but carries 8 values, which is 2 rows, so the count goes from 6 to
  // 8. Its empty look-ahead likewise replaces the earlier one despite the claimed 9.
  EXPECT_EQ(timeline.numFrames(), 8);
  EXPECT_EQ(timeline.numTentative(), 0);
  timeline.reset();
  EXPECT_EQ(timeline.numFrames(), 0);
  EXPECT_TRUE(timeline.framePredictions().empty());
  for (const auto& list : timeline.segments()) EXPECT_TRUE(list.empty());
  // Speaker 0 was still talking in the last chunk, so reset() has to drop open speech as well as
  // the stored lists.
  EXPECT_EQ(timeline.activeSpeakers(), std::vector<bool>(4, false));
  EXPECT_EQ(timeline.recentSegments(), std::vector<SortformerTimeline::FrameRange>(4));
}

TEST(SortformerTimelineConcurrencyTest, ReadersGetConsistentCopiesWhileChunksArrive) {
  SortformerTimeline timeline(withFrames(1, 1, 0, 2));
  const std::vector<float> all = frames(6 * 200 + 7, {{0, 10, 400}, {1, 300, 900}, {2, 500, 510}});
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // Every call may see a different moment, because chunks arrive in between. The loop
      // therefore checks only what holds across calls: bounds are ordered, the frame count never
      // falls and predictions consist of whole frames.
      const std::int64_t seen = timeline.numFrames();
      const auto predictions = timeline.framePredictions();
      for (const auto& list : timeline.segments())
        for (const auto& segment : list) ASSERT_LE(segment.startFrame, segment.endFrame);
      (void)timeline.tentativeSegments();
      ASSERT_GE(timeline.numFrames(), seen);
      ASSERT_EQ(predictions.size() % 4, 0u);
    }
  });
  stream(timeline, all, 6, 7, 200);
  // Must be set before join(), or the reader would loop forever. A failed assertion in the reader
  // only returns from its lambda, so join() still completes.
  done = true;
  reader.join();
  EXPECT_EQ(timeline.numFrames(), 1200);
  // The pads of 1 widen [500, 510) to [499, 511), the same result as without a reader running.
  EXPECT_EQ(summary(timeline.segments()[2]), (Summary{{499, 511, true}}));
}

}  // namespace sortformer_timeline_tests
