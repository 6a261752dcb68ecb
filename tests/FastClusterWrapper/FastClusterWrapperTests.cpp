#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "FastClusterWrapper/FastClusterWrapper.hpp"
#include "FastClusterWrapper/fastcluster_internal.hpp"

namespace fast_cluster_wrapper_tests {

namespace {

using Matrix = std::vector<double>;  // row-major

struct Merge {
  int a;  // smaller id
  int b;
  double distance;
  int size;
};

std::vector<Merge> linkage(const Matrix& points, std::size_t n, std::size_t dim) {
  std::vector<double> out(4 * (n - 1), -7.0);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), n, dim, out.data(), out.size()),
            FASTCLUSTER_WRAPPER_SUCCESS);
  std::vector<Merge> merges;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    merges.push_back({static_cast<int>(out[4 * i]), static_cast<int>(out[4 * i + 1]), out[4 * i + 2],
                      static_cast<int>(out[4 * i + 3])});
  }
  return merges;
}

// The textbook centroid linkage: after every merge, the squared distance between every pair of
// live clusters is recomputed from their centroids, and the closest pair merges. The centroid
// of a merge is the members-weighted mean, in the same order of operations as the routine, so
// without ties both give the same doubles.
class NaiveCentroidLinkage {
 public:
  NaiveCentroidLinkage(const Matrix& points, std::size_t n, std::size_t dim) : dim_(dim) {
    for (std::size_t i = 0; i < n; ++i) {
      centroids_.emplace_back(points.begin() + static_cast<std::ptrdiff_t>(i * dim),
                              points.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
      members_.push_back(1);
      live_.push_back(true);
    }
  }

  double squaredDistance(int i, int j) const {
    double sum = 0;
    for (std::size_t d = 0; d < dim_; ++d) {
      const double difference = centroids_[static_cast<std::size_t>(i)][d] - centroids_[static_cast<std::size_t>(j)][d];
      sum += difference * difference;
    }
    return sum;
  }

  // The smallest squared distance between two live clusters, and the pair (larger id first,
  // then the smaller one, each scanned upwards: the first strictly smaller pair wins).
  double closest(int& a, int& b) const {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < static_cast<int>(live_.size()); ++i) {
      for (int j = 0; j < i; ++j) {
        if (!live_[static_cast<std::size_t>(i)] || !live_[static_cast<std::size_t>(j)]) continue;
        const double distance = squaredDistance(i, j);
        if (distance < best) {
          best = distance;
          a = i;
          b = j;
        }
      }
    }
    return best;
  }

  bool live(int node) const { return node >= 0 && node < static_cast<int>(live_.size()) && live_[static_cast<std::size_t>(node)]; }
  int members(int node) const { return members_[static_cast<std::size_t>(node)]; }

  void merge(int a, int b) {
    std::vector<double> centroid(dim_);
    const double weightA = members(a);
    const double weightB = members(b);
    for (std::size_t d = 0; d < dim_; ++d) {
      centroid[d] = (centroids_[static_cast<std::size_t>(a)][d] * weightA + centroids_[static_cast<std::size_t>(b)][d] * weightB) /
                    (weightA + weightB);
    }
    live_[static_cast<std::size_t>(a)] = false;
    live_[static_cast<std::size_t>(b)] = false;
    centroids_.push_back(std::move(centroid));
    members_.push_back(members(a) + members(b));
    live_.push_back(true);
  }

  std::vector<Merge> run() {
    std::vector<Merge> merges;
    const std::size_t n = centroids_.size();
    for (std::size_t step = 0; step + 1 < n; ++step) {
      int a = -1, b = -1;
      const double squared = closest(a, b);
      merges.push_back({std::min(a, b), std::max(a, b), std::sqrt(squared), members(a) + members(b)});
      merge(a, b);
    }
    return merges;
  }

 private:
  std::size_t dim_;
  std::vector<std::vector<double>> centroids_;
  std::vector<int> members_;
  std::vector<bool> live_;
};

Matrix randomPoints(std::mt19937_64& random, std::size_t n, std::size_t dim) {
  std::normal_distribution<double> normal;
  Matrix points(n * dim);
  for (double& value : points) value = normal(random);
  return points;
}

// Points on a small integer grid with repeats: many exactly equal distances.
Matrix gridPoints(std::mt19937_64& random, std::size_t n, std::size_t dim) {
  std::uniform_int_distribution<int> cell(0, 3);
  Matrix points(n * dim);
  for (double& value : points) value = cell(random);
  return points;
}

bool hasInversion(const std::vector<Merge>& merges) {
  for (std::size_t i = 1; i < merges.size(); ++i) {
    if (merges[i].distance < merges[i - 1].distance) return true;
  }
  return false;
}

}  // namespace

TEST(FastClusterWrapperTest, ArgumentsAreCheckedInOrder) {
  const double point[4] = {0, 0, 1, 1};
  double out[8];
  const std::size_t huge = static_cast<std::size_t>(INT_MAX) + 1;
  struct Case {
    const double* data;
    std::size_t n;
    std::size_t dim;
    double* out;
    std::size_t outCount;
    fastcluster_wrapper_status expected;
  };
  const std::vector<Case> cases = {
      {nullptr, 2, 2, out, 8, FASTCLUSTER_WRAPPER_INVALID_ARGUMENT},
      {point, 2, 2, nullptr, 8, FASTCLUSTER_WRAPPER_INVALID_ARGUMENT},
      {nullptr, 0, 2, out, 8, FASTCLUSTER_WRAPPER_INVALID_ARGUMENT},  // null before n = 0
      {point, 0, 0, out, 0, FASTCLUSTER_WRAPPER_SUCCESS},
      {point, 2, 0, out, 8, FASTCLUSTER_WRAPPER_INVALID_ARGUMENT},
      {point, huge, 2, out, 8, FASTCLUSTER_WRAPPER_SIZE_OVERFLOW},  // nothing read or allocated
      {point, 2, huge, out, 8, FASTCLUSTER_WRAPPER_SIZE_OVERFLOW},
      {point, 1, 2, out, 0, FASTCLUSTER_WRAPPER_SUCCESS},
      {point, 2, 2, out, 3, FASTCLUSTER_WRAPPER_OUTPUT_TOO_SMALL},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::fill(std::begin(out), std::end(out), -7.0);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(c.data, c.n, c.dim, c.out, c.outCount), c.expected) << "case " << i;
    if (c.expected != FASTCLUSTER_WRAPPER_SUCCESS || c.n < 2) {
      EXPECT_THAT(out, testing::Each(-7.0)) << "case " << i << " wrote";
    }
  }
}

TEST(FastClusterWrapperTest, ThreePointsNeedEightOutputValues) {
  const Matrix points = {0, 0, 1, 0, 5, 0};
  std::vector<double> out(8, -7.0);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), 3, 2, out.data(), 7), FASTCLUSTER_WRAPPER_OUTPUT_TOO_SMALL);
  EXPECT_THAT(out, testing::Each(-7.0));
  ASSERT_EQ(fastcluster_compute_centroid_linkage(points.data(), 3, 2, out.data(), 8), FASTCLUSTER_WRAPPER_SUCCESS);
  // 0 and 1 merge at 1 into node 3 (centroid 0.5), which joins 2 at 4.5.
  EXPECT_THAT(out, testing::ElementsAre(0, 1, 1, 2, 2, 3, 4.5, 3));
}

TEST(FastClusterWrapperTest, NaNDistanceIsAComputationFailure) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Matrix& points : {Matrix{0, 0, nan, 1, 2, 2}, Matrix{0, 0, 1, 1, 2, nan}}) {
    std::vector<double> out(8);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), 3, 2, out.data(), out.size()),
              FASTCLUSTER_WRAPPER_COMPUTATION_FAILED);
  }
}

TEST(FastClusterWrapperTest, EqualDistancesMergeTheLowestCandidateFirst) {
  // Four points one apart on a line: every neighbour distance ties. Point 1's candidate is 0,
  // and the heap keeps 1 on top of the equal keys of 2 and 3; the new node (0.5) is nearer to
  // 2 than to 3, yet 2 and 3 are closer still.
  const Matrix points = {0, 1, 2, 3};
  const auto merges = linkage(points, 4, 1);
  ASSERT_EQ(merges.size(), 3u);
  EXPECT_EQ(merges[0].a, 0);
  EXPECT_EQ(merges[0].b, 1);
  EXPECT_EQ(merges[0].distance, 1.0);
  EXPECT_EQ(merges[1].a, 2);
  EXPECT_EQ(merges[1].b, 3);
  EXPECT_EQ(merges[1].distance, 1.0);
  EXPECT_EQ(merges[2].a, 4);
  EXPECT_EQ(merges[2].b, 5);
  EXPECT_EQ(merges[2].distance, 2.0);
  EXPECT_EQ(merges[2].size, 4);
}

TEST(FastClusterWrapperTest, MatchesTheNaiveLinkageOnRandomSets) {
  std::mt19937_64 random(20261217);
  int inversions = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = 2 + static_cast<std::size_t>(trial % 39);  // 2 ... 40
    const std::size_t dim = 1 + static_cast<std::size_t>(trial % 5);
    const Matrix points = randomPoints(random, n, dim);
    const auto expected = NaiveCentroidLinkage(points, n, dim).run();
    const auto actual = linkage(points, n, dim);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      EXPECT_EQ(actual[i].a, expected[i].a) << "trial " << trial << " merge " << i;
      EXPECT_EQ(actual[i].b, expected[i].b) << "trial " << trial << " merge " << i;
      EXPECT_NEAR(actual[i].distance, expected[i].distance, 1e-9) << "trial " << trial << " merge " << i;
      EXPECT_EQ(actual[i].size, expected[i].size) << "trial " << trial << " merge " << i;
    }
    inversions += hasInversion(actual);
  }
  // Centroid linkage in low dimensions produces merges closer than earlier ones.
  EXPECT_GT(inversions, 5);
}

TEST(FastClusterWrapperTest, WithTiesEveryMergeJoinsAClosestPair) {
  // Where distances tie, several merge orders are correct; each merge must still join two live
  // clusters that are a closest pair at that moment, with consistent distances and sizes.
  std::mt19937_64 random(7);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = 3 + static_cast<std::size_t>(trial % 38);
    const std::size_t dim = 1 + static_cast<std::size_t>(trial % 3);
    const Matrix points = gridPoints(random, n, dim);
    const auto merges = linkage(points, n, dim);
    NaiveCentroidLinkage reference(points, n, dim);
    for (std::size_t i = 0; i < merges.size(); ++i) {
      const Merge& merge = merges[i];
      ASSERT_TRUE(reference.live(merge.a) && reference.live(merge.b)) << "trial " << trial << " merge " << i;
      ASSERT_LT(merge.a, merge.b);
      int a = -1, b = -1;
      const double closest = reference.closest(a, b);
      const double squared = reference.squaredDistance(merge.a, merge.b);
      EXPECT_NEAR(squared, closest, 1e-9 * std::max(1.0, closest)) << "trial " << trial << " merge " << i;
      EXPECT_NEAR(merge.distance, std::sqrt(squared), 1e-9);
      EXPECT_EQ(merge.size, reference.members(merge.a) + reference.members(merge.b));
      reference.merge(merge.a, merge.b);
    }
  }
}

TEST(FastClusterInternalTest, HeapBreaksTiesByPositionAndSwapsOnlyOnStrictlySmallerKeys) {
  fastcluster_internal::binary_min_heap heap(10);
  heap.heapify({1, 2, 3, 4, 5}, {1.0, 1.0, 1.0, 1.0, 1.0});
  EXPECT_EQ(heap.nodes(), (std::vector<int>{1, 2, 3, 4, 5}));  // equal keys never move
  heap.heapify({1, 2, 3, 4, 5}, {3.0, 2.0, 2.0, 1.0, 1.0});
  // At position 1 the children 4 and 5 tie: the left one rises. Then 1 sinks past 4, and
  // below it the strictly smaller right child 5 is taken.
  EXPECT_EQ(heap.nodes(), (std::vector<int>{4, 5, 3, 2, 1}));
  heap.remove(4);  // the last entry (1, key 3 > 1) fills the top and sinks
  EXPECT_EQ(heap.nodes(), (std::vector<int>{5, 2, 3, 1}));
  heap.replace(5, 9, 2.5);  // a larger key than 5's sinks below 2 (equal children: left)
  EXPECT_EQ(heap.nodes(), (std::vector<int>{2, 9, 3, 1}));
  EXPECT_FALSE(heap.contains(5));
  heap.increase_key(2, 4.0);  // the strictly smaller right child 3 rises
  EXPECT_EQ(heap.nodes(), (std::vector<int>{3, 9, 2, 1}));
  heap.remove(2);  // 1 (key 3 <= 4) fills the slot and sifts up, but not past the smaller 3
  EXPECT_EQ(heap.nodes(), (std::vector<int>{3, 9, 1}));
  EXPECT_EQ(heap.key(9), 2.5);
}

TEST(FastClusterInternalTest, ActiveListKeepsIdsInOrder) {
  fastcluster_internal::doubly_linked_list active(4, 8);
  active.remove(0);
  active.remove(2);
  active.append(5);
  std::vector<int> ids;
  for (int node = active.start; node >= 0; node = active.next(node)) ids.push_back(node);
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 5}));
  EXPECT_FALSE(active.is_active(2));
  active.remove(1);
  active.remove(3);
  active.remove(5);
  EXPECT_EQ(active.start, -1);
}

TEST(FastClusterInternalTest, CentroidsAreMemberWeightedMeans) {
  const Matrix points = {0, 0, 2, 0, 0, 6};
  fastcluster_internal::CentroidDissimilarity nodes(points.data(), 3, 2);
  EXPECT_EQ(nodes.sqeuclidean_extended(0, 1), 4.0);
  nodes.merge(0, 1, 3);  // centroid (1, 0), 2 members
  nodes.merge(3, 2, 4);  // (2/3 * (1, 0) + 1/3 * (0, 6)) = (2/3, 2)
  EXPECT_EQ(nodes.members(4), 3);
  EXPECT_DOUBLE_EQ(nodes.centroid(4)[0], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(nodes.centroid(4)[1], 2.0);
  EXPECT_DOUBLE_EQ(nodes.sqeuclidean_extended(4, 0), 4.0 / 9.0 + 4.0);
}

}  // namespace fast_cluster_wrapper_tests
