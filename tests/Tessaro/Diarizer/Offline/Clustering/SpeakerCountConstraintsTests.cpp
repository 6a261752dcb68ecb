/*
 * Checks how a requested speaker count becomes a set of bounds and how those bounds are then
 * enforced on a clustering. The first two tests pass counts and limits to resolve and compare the
 * resulting triple and its log lines. The third runs VBx and sends the result through bounds,
 * where a count outside them is replaced by a k-means run. The last four pin down that k-means:
 * its seeded generator, its shortcuts, its repeatability and its treatment of zero rows. Seeds are
 * fixed because the expected ids and centroids depend on them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "Tessaro/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Tessaro/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Tessaro/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "tests/support/SystemLogCapture.hpp"

namespace speaker_count_constraints_tests {

namespace {

using tessaro::KMeansClustering;
using tessaro::SpeakerCountConstraints;
using Rows = std::vector<std::vector<double>>;
using Ids = std::vector<std::int64_t>;
using std::nullopt;

// Three tight groups of unit-ish vectors in 4 dimensions, four rows each, interleaved.
Rows groupedRows() {
  // The fixed seed gives the same rows on each call, so the tests that share them can rely on the
  // same three groups.
  std::mt19937_64 random(3);
  std::normal_distribution<double> noise(0.0, 0.01);
  Rows rows;
  for (int i = 0; i < 12; ++i) {
    std::vector<double> row(4, 0.0);
    // Row i points along axis i % 3, so rows 0, 3, 6 and 9 form the first group. The fourth axis
    // holds nothing but noise.
    row[static_cast<std::size_t>(i % 3)] = 1.0;
    for (double& value : row) value += noise(random);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

TEST(SpeakerCountConstraintsTest, ResolvesBoundsAgainstTheEmbeddingCount) {
  struct Case {
    std::int64_t n;
    std::optional<std::int64_t> exact, min, max;
    SpeakerCountConstraints expected;
  };
  // An expected triple is exact count, lower bound, upper bound. With n = 2 an exact 3 is cut to
  // 2, and with n = 5 an exact 0 is raised to 1. Bounds 4 and 2 cross, so the lower one drops to
  // 2, and equal bounds also fill in the exact count. With n = 0 the upper bound still ends at 1,
  // which again leaves a single choice.
  const std::vector<Case> cases = {
      {5, 3, nullopt, nullopt, {3, 3, 3}},
      {2, 3, nullopt, nullopt, {2, 2, 2}},
      {5, 0, nullopt, nullopt, {1, 1, 1}},
      {5, 3, 1, 5, {3, 3, 3}},  // the exact count wins over the bounds
      {5, nullopt, 4, 2, {2, 2, 2}},
      {0, nullopt, nullopt, nullopt, {1, 1, 1}},
      {10, nullopt, nullopt, 3, {nullopt, 1, 3}},
      {10, nullopt, 2, nullopt, {nullopt, 2, 10}},
      {10, nullopt, -4, 40, {nullopt, 1, 10}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(SpeakerCountConstraints::resolve(c.n, c.exact, c.min, c.max), c.expected) << "case " << i;
  }
}

TEST(SpeakerCountConstraintsTest, LogsTheResolutionAndTheClamp) {
  testing_support::SystemLogCapture log;
  SpeakerCountConstraints::resolve(5, nullopt, 4, 2);
  EXPECT_TRUE(log.contains(platform::LogLevel::error, "minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2"));
  EXPECT_TRUE(log.contains(platform::LogLevel::debug, "Resolved constraints: numSpeakers=2, min=2, max=2"));
  SpeakerCountConstraints::resolve(10, nullopt, nullopt, 3);
  EXPECT_TRUE(log.contains(platform::LogLevel::debug, "Resolved constraints: numSpeakers=nil, min=1, max=3"));
  // Both ends are inclusive: 2 and 4 pass, 1 and 5 need a change. The target is the nearest
  // allowed count, so 1 becomes 2, 3 stays and 9 becomes 4.
  const SpeakerCountConstraints bounds{nullopt, 2, 4};
  EXPECT_EQ(std::vector<bool>({bounds.needsAdjustment(1), bounds.needsAdjustment(2), bounds.needsAdjustment(4),
                               bounds.needsAdjustment(5)}),
            std::vector<bool>({true, false, false, true}));
  EXPECT_EQ(std::vector<std::int64_t>({bounds.targetCount(1), bounds.targetCount(3), bounds.targetCount(9)}),
            std::vector<std::int64_t>({2, 3, 4}));
}

TEST(SpeakerCountConstraintsTest, VBxCountOutsideTheBoundsIsReclusteredByKMeans) {
  testing_support::SystemLogCapture log;
  const Rows rows = groupedRows();
  const Ids initial = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2};
  // The callback supplies the k-means seed. Fixing it at 42 lets the direct k-means call further
  // down reproduce the same ids.
  const tessaro::VBxClustering vbx(tessaro::OfflineDiarizerConfig(), tessaro::PLDATransform(nullptr, {1, 1, 1, 1}),
                                   [] { return std::uint64_t{42}; });
  const auto plain = vbx.refine(rows, initial);

  // Without constraints, or with 3 clusters inside [1, 3], the output of refine has to come back
  // unchanged.
  EXPECT_EQ(vbx.refineWithConstraints(rows, rows, initial, std::nullopt), plain);
  EXPECT_EQ(vbx.refineWithConstraints(rows, rows, initial, SpeakerCountConstraints{nullopt, 1, 3}), plain);

  // Three clusters lie below the range, so the nearer bound 4 becomes the target, not 6.
  const auto adjusted = vbx.refineWithConstraints(rows, rows, initial, SpeakerCountConstraints{nullopt, 4, 6});
  EXPECT_TRUE(adjusted.wasAdjusted);
  EXPECT_EQ(adjusted.numClusters, 4);
  EXPECT_EQ(adjusted.originalClusterCount, 3);
  ASSERT_EQ(adjusted.centroids.size(), 4u);
  ASSERT_EQ(adjusted.hardClusters.size(), 1u);
  EXPECT_EQ(adjusted.hardClusters[0].size(), rows.size());
  EXPECT_EQ(std::set<std::int64_t>(adjusted.hardClusters[0].begin(), adjusted.hardClusters[0].end()).size(), 4u);
  // The soft results still describe the VBx run: gamma keeps its three columns although
  // numClusters is now 4. The new ids therefore must not be used as column indices into gamma.
  EXPECT_EQ(adjusted.gamma, plain.gamma);
  EXPECT_EQ(adjusted.pi, plain.pi);
  EXPECT_EQ(adjusted.elbos, plain.elbos);
  EXPECT_EQ(adjusted.hardClusters[0], KMeansClustering::clusterWithCentroids(rows, 4, 100, 42).clusters);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Speaker count 3 outside bounds [4, 6]; re-clustering to 4"));

  const auto fewer = vbx.refineWithConstraints(rows, rows, initial, SpeakerCountConstraints{1, 1, 1});
  EXPECT_EQ(fewer.numClusters, 1);
  EXPECT_EQ(fewer.hardClusters, (std::vector<Ids>{Ids(12, 0)}));
}

TEST(KMeansClusteringTest, GeneratorIsTheKnuthLinearCongruence) {
  KMeansClustering::SeededRNG rng(0);
  EXPECT_EQ(rng.next(), 1442695040888963407ULL);
  // The second product does not fit in 64 bits; the wraparound of unsigned arithmetic is part of
  // the generator.
  EXPECT_EQ(rng.next(), 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL);
  // Bounded draws keep the upper half of the 128-bit product.
  KMeansClustering::SeededRNG bounded(0);
  // The product is 14426950408889634070, below 2^64, so the upper half is 0. The cast comes before
  // the multiplication because a 64-bit product would lose that half in general.
  const auto expected = static_cast<std::uint64_t>((static_cast<unsigned __int128>(1442695040888963407ULL) * 10) >> 64);
  EXPECT_EQ(bounded.nextBelow(10), expected);
  EXPECT_EQ(KMeansClustering::SeededRNG(5).nextBelow(1), 0u);
  // Fisher-Yates with the generator: a permutation, the same one for the same seed.
  std::vector<std::size_t> first = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<std::size_t> second = first;
  // Each shuffle gets a fresh generator, since draws advance the state and a shared one would
  // continue from a different point.
  KMeansClustering::SeededRNG(9).shuffle(first);
  KMeansClustering::SeededRNG(9).shuffle(second);
  EXPECT_EQ(first, second);
  EXPECT_THAT(first, testing::UnorderedElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
}

TEST(KMeansClusteringTest, TrivialCountsNeedNoIterations) {
  const Rows rows = {{3, 4}, {0, 2}, {1, 1}};
  const auto all = KMeansClustering::clusterWithCentroids(rows, 3, 100, 1);
  EXPECT_EQ(all.clusters, (Ids{0, 1, 2}));
  EXPECT_EQ(all.centroids, rows);  // not normalised
  // Asking for 7 clusters from 3 rows gives the same centroids as asking for 3.
  EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, 7, 100, 1).centroids, rows);
  // A count of 0 still gives each row an id, but id 0 then has no centroid to look up.
  const auto none = KMeansClustering::clusterWithCentroids(rows, 0, 100, 1);
  EXPECT_EQ(none.clusters, (Ids{0, 0, 0}));
  EXPECT_TRUE(none.centroids.empty());
  EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 1, 100, 1).clusters, (Ids{0, 0}));
  EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 100, 1).clusters.empty());
}

TEST(KMeansClusteringTest, SameSeedSameClusters) {
  const Rows rows = groupedRows();
  const auto first = KMeansClustering::clusterWithCentroids(rows, 3, 100, 1234);
  const auto second = KMeansClustering::clusterWithCentroids(rows, 3, 100, 1234);
  EXPECT_EQ(first.clusters, second.clusters);
  EXPECT_EQ(first.centroids, second.centroids);
  // The three groups are found: rows i and i + 3 always share a cluster.
  for (std::size_t i = 0; i + 3 < rows.size(); ++i) EXPECT_EQ(first.clusters[i], first.clusters[i + 3]);
  EXPECT_EQ(std::set<std::int64_t>(first.clusters.begin(), first.clusters.end()).size(), 3u);
  // With no iterations the result is the first centroids, drawn from the normalised rows.
  const auto start = KMeansClustering::clusterWithCentroids(rows, 3, 0, 1234);
  EXPECT_EQ(start.clusters, Ids(12, 0));
  ASSERT_EQ(start.centroids.size(), 3u);
  for (const auto& centroid : start.centroids) {
    double squares = 0;
    for (const double value : centroid) squares += value * value;
    EXPECT_NEAR(squares, 1.0, 1e-12);
  }
}

TEST(KMeansClusteringTest, ZeroRowStaysZero) {
  const Rows rows = {{0, 0}, {0, 0}, {5, 0}};
  // Seed 1 draws rows 1 and 2 as the first centroids: the zero row and (1, 0).
  const auto result = KMeansClustering::clusterWithCentroids(rows, 2, 100, 1);
  EXPECT_EQ(result.centroids, (Rows{{0, 0}, {1, 0}}));
  EXPECT_EQ(result.clusters, (Ids{0, 0, 1}));
  // Seed 3 draws both zero rows: every row is nearest to the first, and the loop stops at once.
  EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, 2, 100, 3).centroids, (Rows{{0, 0}, {0, 0}}));
}

}  // namespace speaker_count_constraints_tests
