#pragma once

#include <cstdint>
#include <vector>

#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// The initial speaker clusters of a recording: agglomerative clustering of its training
// embeddings by centroid linkage over unit-length rows, cut at the Euclidean distance that
// matches a cosine-similarity threshold. Keeps no state between calls; calls on separate
// inputs may run at once.
class AHCClustering {
 public:
  AHCClustering() = default;

  // One cluster index per row, numbered 0, 1, ... in order of first appearance. Rows of
  // different lengths are the caller's error: OfflineDiarizationError::processingFailed naming
  // the first row that differs from the first and both lengths, before any row is read.
  // Otherwise never fails: when the linkage cannot be built (a NaN in the rows, memory
  // exhausted) the error is logged and every row is its own cluster. A NaN threshold puts
  // every row in one cluster; thresholds outside [-1, 1] are clamped.
  std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

  // The rows scaled to unit length, flat row-major; zero rows stay zero. Every row must hold
  // `dimension` values (processingFailed otherwise, before any is read).
  static std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, std::size_t dimension);
  // The distance between two unit vectors whose cosine similarity is `threshold` (clamped to
  // [-1, 1], with a debug line when it was outside); +infinity for NaN.
  double convertThresholdToDistance(double threshold) const;
  // Cuts a linkage matrix (SciPy layout, n - 1 rows) top-down: a node whose own merge distance
  // is at most `distanceThreshold` becomes one cluster with every leaf below it.
  static std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, std::size_t count,
                                                             double distanceThreshold);
  // Ids renumbered 0, 1, ... by first appearance.
  static std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& ids);

 private:
  AppLogger logger_{"OfflineAHC"};
};

}  // namespace tessaro
