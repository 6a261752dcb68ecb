/*
 * Groups embeddings into a requested number of clusters by alternating two steps on unit-length
 * copies of the rows: each row goes to its nearest centroid, then the centroids move to the mean
 * of their rows. Trivial requests are answered before a generator exists. Otherwise one generator
 * picks the starting rows and later refills empty clusters, so with a fixed seed the number and
 * order of its draws decide the result. Adding or dropping a draw changes the clusters for that
 * seed.
 */
#include "Tessaro/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

namespace tessaro {

namespace {

// Serves both as the starting "best" and as the distance between vectors of different lengths. The
// search compares with a strict less-than, so a centroid of the wrong length is never chosen.
constexpr double farthest = std::numeric_limits<double>::max();

// The square root is left out because the squared distance ranks centroids in the same order.
double euclideanDistanceSquared(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return farthest;
  double sum = 0;
  for (std::size_t d = 0; d < a.size(); ++d) {
    const double difference = a[d] - b[d];
    sum += difference * difference;
  }
  return sum;
}

// Works on a copy, so the caller's rows stay unscaled. {3, 4} has length 5 and becomes {0.6, 0.8};
// the length test keeps a near-zero row from being divided by almost nothing.
std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& rows) {
  std::vector<std::vector<double>> normalized = rows;
  for (auto& row : normalized) {
    double sum = 0;
    for (const double value : row) sum += value * value;
    const double length = std::sqrt(sum);
    if (length > 1e-10) {
      for (double& value : row) value /= length;
    }
  }
  return normalized;
}

// Equal distances go to the lowest centroid index. A row whose distances are all NaN fails every
// comparison and keeps cluster 0.
std::vector<std::int64_t> assignToCentroids(const std::vector<std::vector<double>>& rows,
                                            const std::vector<std::vector<double>>& centroids) {
  std::vector<std::int64_t> assignments(rows.size(), 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double best = farthest;
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      const double distance = euclideanDistanceSquared(rows[i], centroids[c]);
      if (distance < best) {
        best = distance;
        assignments[i] = static_cast<std::int64_t>(c);
      }
    }
  }
  return assignments;
}

// The means are not scaled back to unit length: {1, 0} and {0, 1} average to {0.5, 0.5}.
// Assignments must lie in 0 ..< k, since they index the sums directly.
std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& rows,
                                                 const std::vector<std::int64_t>& assignments, std::int64_t k,
                                                 std::size_t dimension, KMeansClustering::SeededRNG& rng) {
  std::vector<std::vector<double>> sums(static_cast<std::size_t>(k), std::vector<double>(dimension, 0.0));
  std::vector<std::int64_t> counts(static_cast<std::size_t>(k), 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto cluster = static_cast<std::size_t>(assignments[i]);
    for (std::size_t d = 0; d < dimension && d < rows[i].size(); ++d) sums[cluster][d] += rows[i][d];
    ++counts[cluster];
  }
  for (std::size_t c = 0; c < sums.size(); ++c) {
    if (counts[c] == 0) {
      // Without this branch the scale would divide by a count of zero. Clusters are visited in
      // index order, so the draws are reproducible for a seed.
      sums[c] = rows[static_cast<std::size_t>(rng.nextBelow(rows.size()))];
    } else {
      const double scale = 1.0 / static_cast<double>(counts[c]);
      for (double& value : sums[c]) value *= scale;
    }
  }
  return sums;
}

}  // namespace

std::uint64_t KMeansClustering::SeededRNG::nextBelow(std::uint64_t bound) {
  unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
  auto low = static_cast<std::uint64_t>(product);
  // The high half of the product is the answer and the low half shows whether the draw must be
  // rejected. The threshold is always below the bound, so the costly modulo is skipped when the
  // low half is already large enough. For bound 3 the threshold is 1, so just a low half of 0 is
  // redrawn; for a power of two it is 0 and nothing is.
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;  // (2^64 - bound) mod bound
    while (low < threshold) {
      product = static_cast<unsigned __int128>(next()) * bound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

void KMeansClustering::SeededRNG::shuffle(std::vector<std::size_t>& values) {
  std::size_t position = 0;
  for (std::size_t amount = values.size(); amount > 1; --amount, ++position) {
    // The offset covers the positions not yet fixed, including the current one. A draw is used
    // even when it yields 0 and nothing moves.
    const auto offset = static_cast<std::size_t>(nextBelow(amount));
    if (offset != 0) std::swap(values[position], values[position + offset]);
  }
}

const AppLogger& KMeansClustering::logger() {
  static const AppLogger instance("KMeansClustering");
  return instance;
}

std::uint64_t KMeansClustering::systemSeed() {
  std::random_device device;
  // random_device gives 32-bit values, so one draw fills the upper half and a second the lower.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                std::int64_t numClusters, std::int64_t maxIterations,
                                                                std::optional<std::uint64_t> seed) {
  const std::size_t n = embeddings.size();
  if (n == 0) return {};
  // Rows without values or a count below 1 put everything in cluster 0, with no centroids.
  if (embeddings.front().empty() || numClusters <= 0) return {std::vector<std::int64_t>(n, 0), {}};
  // The cast cannot wrap, because counts of zero or less have already returned. The centroids here
  // are the input rows as given, not normalised, and there are n of them even when more clusters
  // were asked for.
  if (static_cast<std::uint64_t>(numClusters) >= n) {
    Result result{std::vector<std::int64_t>(n), embeddings};
    std::iota(result.clusters.begin(), result.clusters.end(), 0);
    return result;
  }

  SeededRNG rng(seed ? *seed : systemSeed());
  const auto rows = normalizeEmbeddings(embeddings);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  rng.shuffle(order);
  Result result;
  // The count is below n here, so the first entries of the shuffled order exist and name different
  // rows, though those rows may hold equal values.
  for (std::int64_t c = 0; c < numClusters; ++c) result.centroids.push_back(rows[order[static_cast<std::size_t>(c)]]);

  result.clusters.assign(n, 0);
  const std::size_t dimension = embeddings.front().size();
  for (std::int64_t iteration = 0; iteration < maxIterations; ++iteration) {
    auto assignments = assignToCentroids(rows, result.centroids);
    // Leaving before the update keeps the centroids that produced this very assignment, so the two
    // parts of the result match.
    if (assignments == result.clusters) break;
    result.centroids = updateCentroids(rows, assignments, numClusters, dimension, rng);
    // The counter starts at 0, so the first round to be reported is number 82.
    if (iteration >= 81) logger().warning("K-Means slow convergence at iteration " + std::to_string(iteration + 1));
    result.clusters = std::move(assignments);
  }
  return result;
}

}  // namespace tessaro
