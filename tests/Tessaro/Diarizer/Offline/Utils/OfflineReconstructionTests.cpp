/*
 * Checks how per-window speaker weights become one timeline of speaker segments. Helpers build
 * synthetic windows; a grid maps each window's slots to clusters, and the centroids supply the
 * embeddings. buildSegments averages the windows that see a frame, rounds the activity to a
 * speaker count and picks that many clusters, while merging, sanitizing and the speaker database
 * are also tested on their own. The last tests run the same input under different memory budgets,
 * since the timeline is processed in blocks of frames and the block length must not change the
 * result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Utils/OfflineReconstruction.hpp"
#include "Tessaro/Diarizer/Offline/Utils/ReconstructionFrameBlock.hpp"
#include "tests/support/ErrorCapture.hpp"
#include "tests/support/SystemLogCapture.hpp"

namespace offline_reconstruction_tests {

namespace {

using tessaro::FrameMatrix;
using tessaro::OfflineDiarizerConfig;
using tessaro::OfflineReconstruction;
using tessaro::ReconstructionFrameBlock;
using tessaro::SegmentationOutput;
using tessaro::TimedSpeakerSegment;
using Grid = std::vector<std::vector<std::int64_t>>;
using Centroids = std::vector<std::vector<double>>;

// One window per entry of `offsets`, `frames` frames of 0.1 s, every frame holding `weights`.
SegmentationOutput windows(const std::vector<double>& offsets, std::size_t frames, const std::vector<float>& weights) {
  SegmentationOutput output;
  output.numChunks = static_cast<std::int64_t>(offsets.size());
  output.numFrames = static_cast<std::int64_t>(frames);
  // The length of `weights` sets the number of slots, so a grid row in the tests lists one cluster
  // per entry.
  output.numSpeakers = static_cast<std::int64_t>(weights.size());
  output.chunkOffsets = offsets;
  output.frameDuration = 0.1;
  for (std::size_t w = 0; w < offsets.size(); ++w) {
    output.speakerWeights.push_back(FrameMatrix::fromRows(std::vector<std::vector<float>>(frames, weights)));
    // One zero column per frame, so the window has log-probabilities of the right length without
    // any meaning in them.
    output.logProbs.emplace_back(frames, 1);
  }
  return output;
}

TimedSpeakerSegment segment(const std::string& speaker, float start, float end, float quality,
                            std::vector<float> embedding = {1, 0}) {
  return TimedSpeakerSegment(speaker, std::move(embedding), start, end, quality);
}

// The embedding is left out, so tests that care about it compare it separately.
struct Expected {
  std::string speaker;
  float start;
  float end;
  float quality;
};

void expectSegments(const std::vector<TimedSpeakerSegment>& actual, const std::vector<Expected>& expected) {
  // Stops the helper before the loop can index past the end of a shorter result.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].speakerId(), expected[i].speaker) << i;
    // Times and scores come out of float and double arithmetic on steps such as 0.1, so they are
    // compared within a tolerance.
    EXPECT_NEAR(actual[i].startTimeSeconds(), expected[i].start, 1e-5) << i;
    EXPECT_NEAR(actual[i].endTimeSeconds(), expected[i].end, 1e-5) << i;
    EXPECT_NEAR(actual[i].qualityScore(), expected[i].quality, 1e-6) << i;
  }
}

OfflineDiarizerConfig overlapsKept() {
  OfflineDiarizerConfig config;
  // The default config cuts overlapping speech; with this off, segments of different speakers may
  // share time.
  config.embedding.excludeOverlap = false;
  return config;
}

// `count` windows of 30 frames of 0.1 s, `step` seconds apart, three slots taking turns: slot
// (f / 10 + w) % 3 speaks with a weight between 0.5 and 0.95, the others murmur at 0.1.
SegmentationOutput turns(std::size_t count, double step) {
  SegmentationOutput output;
  output.numChunks = static_cast<std::int64_t>(count);
  output.numFrames = 30;
  output.numSpeakers = 3;
  output.frameDuration = 0.1;
  for (std::size_t w = 0; w < count; ++w) {
    // With a step of 1.37 the windows start between frame boundaries, for example at 1.37 s and
    // 2.74 s.
    output.chunkOffsets.push_back(step * static_cast<double>(w));
    FrameMatrix weights(30, 3);
    for (std::size_t f = 0; f < 30; ++f) {
      for (std::size_t l = 0; l < 3; ++l) weights[f][l] = 0.1f;
      // Window 1, frame 12: slot (1 + 1) % 3 = 2 speaks with 0.5 + 0.05 * (13 % 10) = 0.65. The
      // 0.05 steps keep the scores uneven, so a frame counted twice or lost would change a
      // segment's quality.
      weights[f][(f / 10 + w) % 3] = 0.5f + 0.05f * static_cast<float>((f + w) % 10);
    }
    output.speakerWeights.push_back(std::move(weights));
  }
  return output;
}

// Budgets whose grids hold blocks of 1, 2 and 7 frames of `clusters` clusters.
std::vector<std::size_t> smallBudgets(std::size_t clusters) {
  std::vector<std::size_t> budgets;
  for (const std::size_t frames : {1, 2, 7}) {
    // A block costs a fixed part plus a part per frame, both depending on the cluster count, so a
    // budget fits one cluster count only.
    budgets.push_back(ReconstructionFrameBlock::fixedBytes(clusters) + frames * ReconstructionFrameBlock::bytesPerFrame(clusters));
  }
  return budgets;
}

}  // namespace

TEST(OfflineReconstructionTest, OneSpeakerWindowBecomesOneSegment) {
  testing_support::SystemLogCapture log;
  const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
  const auto segments = reconstruction.buildSegments(windows({0}, 20, {0.9f}), Grid{{0}}, Centroids{{1, 0}});
  // 20 frames of 0.1 s make 2.0 s. The weight 0.9 rounds to one speaker in each of them, hence the
  // histogram 1:20, and it is also the segment's score.
  expectSegments(segments, {{"S1", 0, 2.0f, 0.9f}});
  EXPECT_EQ(segments[0].embedding(), (std::vector<float>{1, 0}));
  EXPECT_EQ(log.messagesContaining("Speaker-count histogram"), (std::vector<std::string>{"Speaker-count histogram 1:20"}));
  // A weight of 0.4 rounds to no speaker.
  EXPECT_TRUE(reconstruction.buildSegments(windows({0}, 20, {0.4f}), Grid{{0}}, Centroids{{1, 0}}).empty());
  EXPECT_TRUE(log.contains(platform::LogLevel::debug, "Speaker-count histogram 0:20"));
}

TEST(OfflineReconstructionTest, DegenerateInputGivesNoSegments) {
  const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
  auto noFrames = windows({0}, 20, {0.9f});
  // Each copy spoils one field and leaves the rest valid, so an empty result can be put down to
  // that field.
  noFrames.numFrames = 0;
  auto noDuration = windows({0}, 20, {0.9f});
  noDuration.frameDuration = std::numeric_limits<double>::quiet_NaN();
  auto noChunks = windows({0}, 20, {0.9f});
  noChunks.numChunks = 0;
  for (const auto& segmentation : {noFrames, noDuration, noChunks}) {
    EXPECT_TRUE(reconstruction.buildSegments(segmentation, Grid{{0}}, Centroids{{1, 0}}).empty());
  }
  // No cluster row, or a cluster index outside the centroids: the weight still counts towards
  // the speaker count, so the first cluster talks, with no score.
  for (const Grid& grid : {Grid{}, Grid{{-2}}, Grid{{1}}}) {
    expectSegments(reconstruction.buildSegments(windows({0}, 20, {0.9f}), grid, Centroids{{1, 0}}), {{"S1", 0, 2.0f, 0.0f}});
  }
}

TEST(OfflineReconstructionTest, AbsurdTimelineIsRefusedBeforeAllocating) {
  testing_support::SystemLogCapture log;
  const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
  // An infinite or NaN offset gives no usable timeline length, and 1e12 s would need 1e13 frames
  // of 0.1 s.
  for (const double offset : {1e12, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_TRUE(reconstruction.buildSegments(windows({0, offset}, 20, {0.9f}), Grid{{0}, {0}}, Centroids{{1, 0}}).empty());
  }
  // So is a chunk count far beyond the listed windows.
  auto many = windows({0}, 20, {0.9f});
  many.numChunks = std::int64_t{1} << 40;
  EXPECT_TRUE(reconstruction.buildSegments(many, Grid{{0}}, Centroids{{1, 0}}).empty());
  // Three offsets and one chunk count make four refusals, each logged once.
  EXPECT_EQ(log.messagesContaining("Reconstruction skipped").size(), 4u);
}

TEST(OfflineReconstructionTest, OverlappingWindowsAverageTheirActivity) {
  // Windows at 0 and 1 s of 2 s each: frames 10 to 19 are seen twice, their activity stays 0.8.
  const OfflineReconstruction reconstruction{overlapsKept()};
  auto segmentation = windows({0, 1}, 20, {0.8f, 0.0f});
  // Slot 0 belongs to cluster 1 in both windows, hence S2. In the shared second the average is
  // (0.8 + 0.8) / 2 = 0.8, one speaker; a plain sum of 1.6 would round to two.
  const auto segments = reconstruction.buildSegments(segmentation, Grid{{1, -2}, {1, 0}}, Centroids{{1, 0}, {0, 1}});
  expectSegments(segments, {{"S2", 0, 3.0f, 0.8f}});
  EXPECT_EQ(segments[0].embedding(), (std::vector<float>{0, 1}));
}

TEST(OfflineReconstructionTest, SumRankingPrefersClustersSeenByMoreWindows) {
  // Two windows over the same second. Cluster 0 is the loud speaker of one window (0.9); cluster 1
  // is the quieter speaker of both (0.6 + 0.6 = 1.2 > 0.9): one speaker per frame (activity
  // (0.9 + 0.6 + 0.6) / 2 rounds to 1) and it is cluster 1, scored by its average 0.6.
  SegmentationOutput segmentation = windows({0, 0}, 20, {0.9f, 0.6f});
  // Window 1 is silent in slot 0, and its grid row leaves that slot without a cluster (-2), so the
  // loud cluster 0 is backed by window 0 alone.
  segmentation.speakerWeights[1] = FrameMatrix::fromRows(std::vector<std::vector<float>>(20, {0.0f, 0.6f}));
  const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
  expectSegments(reconstruction.buildSegments(segmentation, Grid{{0, 1}, {-2, 1}}, Centroids{{1, 0}, {0, 1}}),
                 {{"S2", 0, 2.0f, 0.6f}});
}

TEST(OfflineReconstructionTest, MergesAcrossSmallGapsOfOneSpeaker) {
  // The segments are passed in reverse order, so merging cannot rely on sorted input. The gap of
  // 0.05 s is below the limit of 0.1 s.
  const auto merged = OfflineReconstruction::mergeSegments(
      {segment("S1", 2.05f, 4, 0.5f), segment("S1", 0, 2, 1.0f)}, 0.1);
  expectSegments(merged, {{"S1", 0, 4, 2.975f / 3.95f}});  // 1.0 over 2 s and 0.5 over 1.95 s
  // Quality is weighted by duration: (1.0 * 2 + 0.5 * 2) / 4 = 0.75. When both durations are zero
  // there is nothing to divide by, and the plain mean of the two scores is expected.
  EXPECT_NEAR(OfflineReconstruction::blendedQuality(segment("S1", 0, 2, 1.0f), segment("S1", 2, 4, 0.5f)), 0.75f, 1e-7);
  EXPECT_NEAR(OfflineReconstruction::blendedQuality(segment("S1", 1, 1, 1.0f), segment("S1", 2, 2, 0.5f)), 0.75f, 1e-7);
  // Another speaker starting in between keeps them apart.
  expectSegments(OfflineReconstruction::mergeSegments(
                     {segment("S1", 0, 2, 1.0f), segment("S2", 2.01f, 3.5f, 1.0f), segment("S1", 2.05f, 4, 1.0f)}, 0.1),
                 {{"S1", 0, 2, 1.0f}, {"S2", 2.01f, 3.5f, 1.0f}, {"S1", 2.05f, 4, 1.0f}});
  EXPECT_TRUE(OfflineReconstruction::mergeSegments({}, 0.1).empty());
}

TEST(OfflineReconstructionTest, SanitizeDropsShortSegmentsAndOverlaps) {
  const OfflineReconstruction withoutOverlaps{OfflineDiarizerConfig()};
  // The 0.9 s segment is too short and goes; the 1.5 s one stays.
  expectSegments(withoutOverlaps.sanitize({segment("S1", 0, 0.9f, 1.0f), segment("S2", 1, 2.5f, 1.0f)}),
                 {{"S2", 1, 2.5f, 1.0f}});
  // S2 loses the part already taken by S1, so 3 to 8 becomes 5 to 8, and its score shrinks with
  // the time kept: 0.6 * 3 / 5 = 0.36.
  expectSegments(withoutOverlaps.sanitize({segment("S2", 3, 8, 0.6f), segment("S1", 0, 5, 0.8f)}),
                 {{"S1", 0, 5, 0.8f}, {"S2", 5, 8, 0.36f}});
  // The length check also applies after trimming: S2 lasts 2.5 s at first, but just 5 to 5.5
  // remains, and that is dropped.
  expectSegments(withoutOverlaps.sanitize({segment("S1", 0, 5, 0.8f), segment("S2", 3, 5.5f, 0.6f)}),
                 {{"S1", 0, 5, 0.8f}});
  const OfflineReconstruction keepingOverlaps{overlapsKept()};
  // With overlaps kept, times and scores stay as they were and the segments are merely sorted by
  // start.
  expectSegments(keepingOverlaps.sanitize({segment("S2", 3, 8, 0.6f), segment("S1", 0, 5, 0.8f)}),
                 {{"S1", 0, 5, 0.8f}, {"S2", 3, 8, 0.6f}});
}

TEST(OfflineReconstructionTest, SpeakerIdsCountFromOne) {
  Centroids centroids(10, std::vector<double>{0, 0});
  // Only the last centroid is non-zero, so the embedding shows that index 9 was looked up. 0.5 and
  // 0.25 convert from double to float exactly.
  centroids[9] = {0.5, 0.25};
  const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
  const auto segments = reconstruction.buildSegments(windows({0}, 20, {0.9f}), Grid{{9}}, centroids);
  ASSERT_EQ(segments.size(), 1u);
  // The label is the cluster index plus one, so index 9 becomes S10.
  EXPECT_EQ(segments[0].speakerId(), "S10");
  EXPECT_EQ(segments[0].embedding(), (std::vector<float>{0.5f, 0.25f}));
  // Without centroids there is one cluster with an empty embedding.
  const auto bare = reconstruction.buildSegments(windows({0}, 20, {0.9f}), Grid{{0}}, Centroids{});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_TRUE(bare[0].embedding().empty());
}

TEST(OfflineReconstructionTest, SpeakerDatabaseHoldsEachSpeakersEmbedding) {
  // S1 occurs twice with the same embedding and must end up as a single entry.
  const auto database = OfflineReconstruction::buildSpeakerDatabase(
      {segment("S1", 0, 1, 1, {0.5f, 2}), segment("S2", 1, 2, 1, {1, 1}), segment("S1", 2, 3, 1, {0.5f, 2})});
  EXPECT_EQ(database, (std::map<std::string, std::vector<float>>{{"S1", {0.5f, 2}}, {"S2", {1, 1}}}));
  EXPECT_TRUE(OfflineReconstruction::buildSpeakerDatabase({}).empty());
}

TEST(OfflineReconstructionTest, BlocksOfAnyLengthGiveTheSameTimeline) {
  struct Case {
    const char* name;
    OfflineDiarizerConfig config;
    SegmentationOutput segmentation;
    Grid grid;
    Centroids centroids;
  };
  // Runs cross many block edges; windows overlap at offsets off the frame grid, leave gaps,
  // lack a cluster row or name a cluster outside the centroids.
  Grid fourClusters;
  Grid ownClusters;
  for (std::int64_t w = 0; w < 6; ++w) {
    // The sixth window gets no row here, and the third slot names cluster 9 although there are
    // four centroids.
    if (w < 5) fourClusters.push_back({w % 4, (w + 1) % 4, 9});
    // Window w owns clusters 3w to 3w + 2, so six windows use 0 to 17, matching the 18 centroids
    // of the last case.
    ownClusters.push_back({3 * w, 3 * w + 1, 3 * w + 2});
  }
  const std::vector<Case> cases = {
      {"overlapping windows", OfflineDiarizerConfig(), turns(6, 1.37), fourClusters, Centroids(4, {1, 0})},
      {"overlaps kept", overlapsKept(), turns(6, 1.37), fourClusters, Centroids(4, {0, 1})},
      {"gaps between windows", overlapsKept(), turns(6, 3.5), fourClusters, Centroids(4, {0.5, 0.5})},
      {"every slot its own cluster", overlapsKept(), turns(6, 2.0), ownClusters, Centroids(18, {1, 1})},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the histogram count below per case.
    testing_support::SystemLogCapture log;
    const auto whole = OfflineReconstruction(c.config).buildSegments(c.segmentation, c.grid, c.centroids);
    // Guards the comparison: two empty or trivial timelines would agree without proving anything.
    ASSERT_GE(whole.size(), 3u) << c.name;
    for (const std::size_t budget : smallBudgets(c.centroids.size())) {
      const auto blocked = OfflineReconstruction(c.config, budget).buildSegments(c.segmentation, c.grid, c.centroids);
      ASSERT_EQ(blocked.size(), whole.size()) << c.name << ", budget " << budget;
      for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(blocked[i].speakerId(), whole[i].speakerId()) << c.name << " " << i;
        // Exact equality is intended: carrying a run over a block edge must not change a single
        // rounding step.
        EXPECT_EQ(blocked[i].startTimeSeconds(), whole[i].startTimeSeconds()) << c.name << " " << i;
        EXPECT_EQ(blocked[i].endTimeSeconds(), whole[i].endTimeSeconds()) << c.name << " " << i;
        EXPECT_EQ(blocked[i].qualityScore(), whole[i].qualityScore()) << c.name << " " << i;
        EXPECT_EQ(blocked[i].embedding(), whole[i].embedding()) << c.name << " " << i;
      }
    }
    // One histogram over the whole timeline, whatever the blocks.
    const auto histograms = log.messagesContaining("Speaker-count histogram");
    // One run with the default budget plus three with small budgets make four histograms, and a
    // block that logged its own would raise the count.
    ASSERT_EQ(histograms.size(), 4u) << c.name;
    EXPECT_THAT(histograms, testing::Each(histograms[0])) << c.name;
  }
}

TEST(OfflineReconstructionTest, ClustersBeyondTheBudgetAreRefusedBeforeAllocating) {
  const Centroids centroids(100, {1, 0});
  // The smallest workable budget: the fixed part for 100 clusters plus a single frame.
  const std::size_t oneFrame = ReconstructionFrameBlock::fixedBytes(100) + ReconstructionFrameBlock::bytesPerFrame(100);
  EXPECT_EQ(testing_support::errorTextOf<tessaro::OfflineDiarizationError>([&] {
              // One byte less must fail with an error that names both the need and the budget.
              OfflineReconstruction(OfflineDiarizerConfig(), oneFrame - 1)
                  .buildSegments(windows({0}, 20, {0.9f}), Grid{{0}}, centroids);
            }),
            "Processing failed: Reconstruction of 100 clusters needs " + std::to_string(oneFrame) +
                " bytes for a block of one frame, more than its memory budget of " + std::to_string(oneFrame - 1) +
                " bytes");
  // One frame's worth is enough.
  expectSegments(OfflineReconstruction(OfflineDiarizerConfig(), oneFrame)
                     .buildSegments(windows({0}, 20, {0.9f}), Grid{{0}}, centroids),
                 {{"S1", 0, 2.0f, 0.9f}});
}

}  // namespace offline_reconstruction_tests
