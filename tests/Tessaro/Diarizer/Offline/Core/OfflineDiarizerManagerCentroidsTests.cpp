/*
 * Checks the clustering arithmetic of the diarizer manager on inputs small enough to work out by
 * hand. The functions are called statically, so no manager object, model or audio is needed, and
 * the tests can run in any order. They follow the data through clustering: training rows are
 * chosen, centroids are formed from the VBx result or the initial labels, embeddings go to
 * centroids, and those assignments are laid out by chunk and speaker slot. The last test covers
 * rows of unequal length, which must raise an error that names the offending row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "tests/support/ErrorCapture.hpp"

namespace offline_diarizer_manager_centroids_tests {

namespace {

using Manager = tessaro::OfflineDiarizerManager;
using tessaro::TimedEmbedding;
using tessaro::VBxOutput;
using Rows = std::vector<std::vector<double>>;
using Ids = std::vector<std::int64_t>;
using Mapping = std::map<std::int64_t, std::int64_t>;

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// Fills in the vector and leaves the other fields at their defaults, which is enough for choosing
// training rows.
std::vector<TimedEmbedding> embeddings(const std::vector<std::vector<float>>& values) {
  std::vector<TimedEmbedding> result;
  for (const auto& value : values) {
    TimedEmbedding embedding;
    embedding.embedding256 = value;
    result.push_back(embedding);
  }
  return result;
}

// The counterpart for the grid test: a position without a vector.
TimedEmbedding placed(std::int64_t chunk, std::int64_t speaker) {
  TimedEmbedding embedding;
  embedding.chunkIndex = chunk;
  embedding.speakerIndex = speaker;
  return embedding;
}

// Leaves wasAdjusted and the k-means centroids at their defaults, so the case table can build
// plain VBx results inline; the adjusted case sets both by hand.
VBxOutput vbx(Rows gamma, std::vector<double> pi) {
  VBxOutput output;
  output.gamma = std::move(gamma);
  output.pi = std::move(pi);
  return output;
}

}  // namespace

TEST(OfflineCentroidsTest, TrainingUsesFiniteEmbeddingsOrElseAll) {
  using Indices = std::vector<std::size_t>;
  // The result holds indices into the input, not the embeddings: row 1 has a NaN, so rows 0 and 2
  // remain.
  EXPECT_EQ(Manager::selectTrainingEmbeddings(embeddings({{1, 0}, {notANumber, 0}, {0, 1}})), (Indices{0, 2}));
  // With no finite row left the filter gives way and returns all indices, so clustering still has
  // something to work on.
  EXPECT_EQ(Manager::selectTrainingEmbeddings(embeddings({{notANumber}, {infinity}})), (Indices{0, 1}));
  EXPECT_EQ(Manager::selectTrainingEmbeddings(embeddings({{-infinity}, {}})), (Indices{1}));  // no values count as finite
  EXPECT_TRUE(Manager::selectTrainingEmbeddings({}).empty());
}

TEST(OfflineCentroidsTest, CentroidsFollowTheClusteringResult) {
  const Rows training = {{1, 0}, {0, 1}, {1, 1}};
  // In each case, mapping takes a cluster's original number to its row in centroids. The two
  // differ once inactive clusters are dropped: with weights 0.5, 0 and 0.5, clusters 0 and 2 stay
  // and become rows 0 and 1.
  struct Case {
    const char* name;
    VBxOutput output;
    Ids initial;
    Rows centroids;
    Mapping mapping;
  };
  // Both gamma and pi point to a single active cluster here, so getting three centroids back
  // proves that the stored k-means centroids take precedence.
  VBxOutput adjusted = vbx({{1, 0}}, {1, 0});
  adjusted.wasAdjusted = true;
  adjusted.centroids = {{9, 9}, {8, 8}, {7, 7}};
  // Each centroid is the mean of the training rows weighted by its gamma column. In the 5e-8 case
  // column 1 holds 0.5, 0.5 and 1, which sum to 2; the weighted sum of the rows is (1.5, 1.5),
  // hence 0.75 twice. When the labels decide, {5, 2, 5} gives cluster 2 row 1 alone and cluster 5
  // the mean of rows 0 and 2, (1, 0.5), numbered in ascending order of label.
  const std::vector<Case> cases = {
      {"k-means centroids after an adjustment", adjusted, {0, 0, 0}, {{9, 9}, {8, 8}, {7, 7}}, {{0, 0}, {1, 1}, {2, 2}}},
      {"weights of active clusters", vbx({{1, 0, 0}, {0, 0, 1}}, {0.5, 0.0, 0.5}), {0, 1, 2}, {{1, 0}, {0, 1}}, {{0, 0}, {2, 1}}},
      {"weight at 5e-8 is inactive", vbx({{0.5, 0.5}, {0.5, 0.5}, {0, 1}}, {5e-8, 1}), {0, 1, 1}, {{0.75, 0.75}}, {{1, 0}}},
      {"an all-zero column gives the zero vector", vbx({{1, 0}, {1, 0}, {1, 0}}, {0.5, 0.5}), {0, 0, 0},
       {{2.0 / 3.0, 2.0 / 3.0}, {0, 0}}, {{0, 0}, {1, 1}}},
      {"no gamma: initial labels", vbx({}, {1}), {5, 2, 5}, {{0, 1}, {1, 0.5}}, {{2, 0}, {5, 1}}},
      {"no active cluster: initial labels", vbx({{1}, {1}, {1}}, {0}), {0, 0, 0}, {{2.0 / 3.0, 2.0 / 3.0}}, {{0, 0}}},
      {"labels of another count: nothing", vbx({}, {}), {0, 1}, {}, {}},
  };
  for (const Case& c : cases) {
    const auto result = Manager::computeCentroids(training, c.output, c.initial);
    // A wrong count has to stop the test here, because the loop below indexes result.centroids by
    // the expected size.
    ASSERT_EQ(result.centroids.size(), c.centroids.size()) << c.name;
    for (std::size_t k = 0; k < c.centroids.size(); ++k) {
      EXPECT_THAT(result.centroids[k], testing::Pointwise(testing::DoubleNear(1e-12), c.centroids[k])) << c.name;
    }
    EXPECT_EQ(result.mapping, c.mapping) << c.name;
  }
  // Without training rows even the stored k-means centroids are not returned.
  EXPECT_TRUE(Manager::computeCentroids({}, adjusted, {}).centroids.empty());
}

TEST(OfflineCentroidsTest, FallbackIsTheMeanOfAll) {
  EXPECT_EQ(Manager::computeFallbackCentroids({{1, 2}, {3, 4}}), (Rows{{2, 3}}));
  EXPECT_TRUE(Manager::computeFallbackCentroids({}).empty());
}

TEST(OfflineCentroidsTest, EveryEmbeddingGoesToItsMostSimilarCentroid) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Similarity is the cosine: (-1, 0) scores -1 against the first centroid and 0 against the
  // second, so it goes to 1.
  EXPECT_EQ(Manager::assignEmbeddings({{1, 0.1}, {0, 3}, {-1, 0}}, {{2, 0}, {0, 1}}), (Ids{0, 1, 1}));
  // The two centroids point the same way and tie. A plain dot product would prefer the longer (2,
  // 2), so this also shows that length does not count.
  EXPECT_EQ(Manager::assignEmbeddings({{1, 0}, {0, 1}}, {{1, 1}, {2, 2}}), (Ids{0, 0}));  // equal: the lower
  // A NaN embedding still gets a valid index, 0, the same answer as when there are no centroids at
  // all.
  EXPECT_EQ(Manager::assignEmbeddings({{nan, 1}, {0, 1}}, {{1, 0}, {0, 1}}), (Ids{0, 1}));
  EXPECT_EQ(Manager::assignEmbeddings({{1, 0}}, {}), (Ids{0}));
  EXPECT_TRUE(Manager::assignEmbeddings({}, {{1, 0}}).empty());
  EXPECT_THAT(Manager::normalize({3, 4}), testing::Pointwise(testing::DoubleNear(1e-15), std::vector<double>{0.6, 0.8}));
  // A zero vector has no direction; it comes back unchanged instead of turning into NaN through a
  // division by zero.
  EXPECT_EQ(Manager::normalize({0, 0}), (std::vector<double>{0, 0}));
  EXPECT_EQ(Manager::dot({1, 2}, {3, 4}), 11.0);
  // Vectors of different lengths give 0 rather than a product over the shared part.
  EXPECT_EQ(Manager::dot({1, 2}, {3}), 0.0);
}

TEST(OfflineCentroidsTest, ChunkGridTakesEveryValidAssignment) {
  tessaro::SegmentationOutput segmentation;
  segmentation.numChunks = 2;
  segmentation.numSpeakers = 3;
  // Placements and assignments are parallel lists. The seventh placement has a negative chunk
  // index and must be skipped just like one beyond the last chunk.
  const std::vector<TimedEmbedding> placements = {placed(0, 0), placed(1, 2), placed(2, 0), placed(0, 3),
                                                  placed(1, 1), placed(1, 0), placed(-1, 0), placed(1, 2)};
  const Ids assignments = {1, 0, 1, 1, -1, 2, 1, 1};
  // Beyond the chunks, beyond the slots, assignment -1, assignment not below the count: -2.
  // The second embedding of (1, 2) overwrites the first.
  EXPECT_EQ(Manager::buildChunkAssignments(segmentation, placements, assignments, 2),
            (std::vector<Ids>{{1, -2, -2}, {-2, -2, 1}}));
  // With fewer assignments than placements, the placements past the end leave their cells at -2.
  EXPECT_EQ(Manager::buildChunkAssignments(segmentation, placements, {1}, 2), (std::vector<Ids>{{1, -2, -2}, {-2, -2, -2}}));
}

TEST(OfflineCentroidsTest, EmbeddingsOfOtherLengthsAreRefusedBeforeAnyIsRead) {
  // The first row sets the expected length and the short one comes last, so a check of the leading
  // rows alone would miss it.
  const Rows ragged = {{1, 0}, {0, 1}, {1}};
  const struct {
    std::function<void()> call;
    const char* expected;
  } cases[] = {
      {[&] { Manager::computeCentroids(ragged, vbx({{1}, {1}, {1}}, {1}), {0, 0, 0}); },
       "Processing failed: Centroids of the training embeddings: row 2 has 1 values, the first row 2"},
      {[&] { Manager::computeCentroidsFromClusters(ragged, {0, 1, 1}); },
       "Processing failed: Centroids of the clusters: row 2 has 1 values, the first row 2"},
      {[] { Manager::computeFallbackCentroids({{1, 2}, {3, 4, 5}}); },
       "Processing failed: Fallback centroid: row 1 has 3 values, the first row 2"},
      {[&] { Manager::assignEmbeddings(ragged, {{1, 0}}); },
       "Processing failed: Embedding assignment: row 2 has 1 values, the first row 2"},
      {[] { Manager::assignEmbeddings({{1, 0}, {0, 1}}, {{1, 0}, {1, 0, 0}}); },
       "Processing failed: Embedding assignment: centroid 1 has 3 values, the embeddings 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing_support::errorTextOf<tessaro::OfflineDiarizationError>(c.call), c.expected);
}

}  // namespace offline_diarizer_manager_centroids_tests
