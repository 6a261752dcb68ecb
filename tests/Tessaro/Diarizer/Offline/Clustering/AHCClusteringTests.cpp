#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Tessaro/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "tests/support/ErrorCapture.hpp"
#include "tests/support/SystemLogCapture.hpp"

namespace ahc_clustering_tests {

namespace {

using tessaro::AHCClustering;
using Rows = std::vector<std::vector<double>>;
using Ids = std::vector<std::int64_t>;

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

std::string refusal(const std::function<void()>& action) {
  return testing_support::errorTextOf<tessaro::OfflineDiarizationError>(action);
}

}  // namespace

TEST(AHCClusteringTest, ClustersByCosineThreshold) {
  struct Case {
    const char* name;
    Rows rows;
    double threshold;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"no rows", {}, 0.6, {}},
      {"one row", {{3, 4}}, 0.6, {0}},
      {"rows of length 0", {{}, {}}, 0.6, {0, 0}},
      {"identical rows, threshold 1", {{1, 2}, {1, 2}}, 1.0, {0, 0}},
      {"identical rows, threshold above 1", {{1, 2}, {1, 2}}, 3.0, {0, 0}},
      // The cut is at about 0.894: the near-parallel rows merge at 0.01, the orthogonal one later.
      {"near-parallel rows", {{1, 0}, {0, 1}, {1, 0.01}}, 0.6, {0, 1, 0}},
      {"threshold -1", {{1, 0}, {0, 1}, {-1, 0}}, -1.0, {0, 0, 0}},
      {"threshold below -1", {{1, 0}, {0, 1}, {-1, 0}}, -4.0, {0, 0, 0}},
      {"threshold NaN", {{1, 0}, {0, 1}, {-1, 0}}, notANumber, {0, 0, 0}},
      // Renumbered by first appearance: the first row not in cluster 0 is cluster 1.
      {"first appearance", {{0, 1}, {1, 0}, {0, 2}, {-1, 0}}, 0.9, {0, 1, 0, 2}},
      // An all-zero row is the origin, 1 away from every unit row.
      {"zero row apart", {{1, 0}, {0, 0}}, 0.6, {0, 1}},
      {"zero row joined", {{1, 0}, {0, 0}}, 0.0, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AHCClustering().cluster(c.rows, c.threshold), c.expected) << c.name;
  }
}

TEST(AHCClusteringTest, LinkageFailureLeavesEveryRowAlone) {
  testing_support::SystemLogCapture log;
  EXPECT_EQ(AHCClustering().cluster({{1, 0}, {notANumber, 1}, {1, 0}}, 0.6), (Ids{0, 1, 2}));
  EXPECT_EQ(log.messagesContaining("fastcluster failed with status 5"), (std::vector<std::string>{"fastcluster failed with status 5"}));
  EXPECT_TRUE(log.contains(platform::LogLevel::error, "fastcluster failed"));
}

TEST(AHCClusteringTest, ThresholdBecomesTheDistanceBetweenUnitVectors) {
  testing_support::SystemLogCapture log;
  const AHCClustering clustering;
  EXPECT_DOUBLE_EQ(clustering.convertThresholdToDistance(0.6), std::sqrt(0.8));
  EXPECT_EQ(clustering.convertThresholdToDistance(1.0), 0.0);
  EXPECT_EQ(clustering.convertThresholdToDistance(-1.0), 2.0);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(clustering.convertThresholdToDistance(1.5), 0.0);
  EXPECT_EQ(clustering.convertThresholdToDistance(notANumber), std::numeric_limits<double>::infinity());
  EXPECT_EQ(log.messagesContaining("outside cosine range"),
            (std::vector<std::string>{"Clustering threshold 1.5 outside cosine range; clamping to [-1, 1]"}));
}

TEST(AHCClusteringTest, TreeIsCutTopDown) {
  // Node 3 = {0, 1} at 0.5; the root {3, 2} at 0.3 (an inversion). A cut at 0.4 keeps the root
  // whole although the merge below it is farther apart.
  const std::vector<double> inverted = {0, 1, 0.5, 2, 2, 3, 0.3, 3};
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(inverted, 3, 0.4), (Ids{0, 0, 0}));
  // A cut at 0.2 splits everything; the right subtree (node 3, then its leaf 1) is visited first.
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(inverted, 3, 0.2), (Ids{1, 0, 2}));
  const std::vector<double> ordinary = {0, 1, 0.1, 2, 2, 3, 0.9, 3};
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(ordinary, 3, 0.5), (Ids{0, 0, 1}));
  // NaN heights never qualify.
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram({0, 1, notANumber, 2}, 2, 10.0), (Ids{1, 0}));
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram({}, 0, 1.0), Ids{});
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram({}, 1, 1.0), Ids{0});
  EXPECT_EQ(AHCClustering::remapClusterIds({7, 7, 3, -1, 3}), (Ids{0, 0, 1, 2, 1}));
}

TEST(AHCClusteringTest, NormalisedRowsHaveUnitLength) {
  const auto flat = AHCClustering::normalizeFeatures({{3, 4}, {0, 0}, {notANumber, 1}}, 2);
  ASSERT_EQ(flat.size(), 6u);
  EXPECT_DOUBLE_EQ(flat[0], 0.6);
  EXPECT_DOUBLE_EQ(flat[1], 0.8);
  EXPECT_EQ(flat[2], 0.0);
  EXPECT_EQ(flat[3], 0.0);
  EXPECT_TRUE(std::isnan(flat[4]));
}

TEST(AHCClusteringTest, RowsOfOtherLengthsAreRefusedBeforeAnyIsRead) {
  const struct {
    Rows rows;
    const char* expected;
  } cases[] = {
      {{{1, 0}, {1}}, "Processing failed: Agglomerative clustering: row 1 has 1 values, the first row 2"},
      {{{1, 0}, {0, 1}, {1, 0, 0}}, "Processing failed: Agglomerative clustering: row 2 has 3 values, the first row 2"},
      // Rows of length 0 put everything in one cluster, but only when all of them are empty.
      {{{}, {1, 0}}, "Processing failed: Agglomerative clustering: row 1 has 2 values, the first row 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { AHCClustering().cluster(c.rows, 0.6); }), c.expected);
  }
  EXPECT_EQ(refusal([] { AHCClustering::normalizeFeatures({{3, 4}, {3}}, 2); }),
            "Processing failed: Agglomerative clustering: row 1 has 1 values, the dimension 2");
}

}  // namespace ahc_clustering_tests
