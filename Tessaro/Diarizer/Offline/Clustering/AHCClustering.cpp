/*
 * Groups embedding rows by agglomerative centroid linkage and returns one cluster number per row.
 * cluster() scales the rows to unit length, has fastcluster build the merge tree, cuts the tree at
 * a distance derived from a cosine threshold and renumbers the clusters. The scaling ties these
 * steps together, since a cosine corresponds to one fixed Euclidean distance only between unit
 * vectors.
 */
#include "Tessaro/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

#include "FastClusterWrapper/FastClusterWrapper.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"
#include "Tessaro/Shared/RaggedRow.hpp"

namespace tessaro {

namespace {

OfflineDiarizationError ahcRowError(const std::string& text) { return OfflineDiarizationError::processingFailed(text); }

}  // namespace

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
  const std::size_t n = embeddingFeatures.size();
  if (n == 0) return {};
  requireUniformRows(embeddingFeatures, "Agglomerative clustering", ahcRowError);
  const std::size_t dim = embeddingFeatures.front().size();
  // Rows without values cannot be told apart and share cluster 0. A single row has no merge to
  // compute, so it is answered before the library is called.
  if (dim == 0) return std::vector<std::int64_t>(n, 0);
  if (n == 1) return {0};

  const std::vector<double> normalized = normalizeFeatures(embeddingFeatures, dim);
  // n rows take n - 1 merges of four doubles each, so three rows need 8. The first three are the
  // two joined nodes and the merge height; the fourth is not read here.
  std::vector<double> linkage(4 * (n - 1), 0.0);
  const auto status = fastcluster_compute_centroid_linkage(normalized.data(), n, dim, linkage.data(), linkage.size());
  if (status != FASTCLUSTER_WRAPPER_SUCCESS) {
    logger_.error("fastcluster failed with status " + std::to_string(static_cast<std::uint32_t>(status)));
    // A library failure does not throw: each row becomes its own cluster, 0 to n - 1, and only the
    // log tells this from a real result.
    std::vector<std::int64_t> separate(n);
    std::iota(separate.begin(), separate.end(), 0);
    return separate;
  }
  return remapClusterIds(assignmentsFromDendrogram(linkage, n, convertThresholdToDistance(threshold)));
}

std::vector<double> AHCClustering::normalizeFeatures(const std::vector<std::vector<double>>& rows,
                                                     std::size_t dimension) {
  // The loops below read `dimension` values from each row without a bounds check, so a shorter row
  // must be rejected first.
  if (const auto ragged = findRaggedRow(rows, dimension)) {
    throw ahcRowError("Agglomerative clustering: " + ragged->describe("row", "the dimension"));
  }
  std::vector<double> flat(rows.size() * dimension);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<double>& row = rows[i];
    double sum = 0;
    for (std::size_t d = 0; d < dimension; ++d) sum += row[d] * row[d];
    // A row {3, 4} has sum 25 and scale 0.2 and becomes {0.6, 0.8}. An all-zero row has no
    // direction and stays zero instead of causing a division by zero.
    const double scale = sum > 0 ? 1.0 / std::sqrt(sum) : 0.0;
    double* target = flat.data() + i * dimension;
    for (std::size_t d = 0; d < dimension; ++d) target[d] = row[d] * scale;
  }
  return flat;
}

// Unit vectors with cosine c lie sqrt(2 - 2c) apart, so a higher threshold gives a smaller
// distance and more clusters or as many: 1 gives 0, 0.5 gives 1 and -1 gives 2.
double AHCClustering::convertThresholdToDistance(double threshold) const {
  // Tested first because std::clamp would hand a NaN on. With an infinite distance the cut accepts
  // the root merge, which puts all rows into one cluster.
  if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
  if (threshold < -1 || threshold > 1) {
    logger_.debug("Clustering threshold " + describeDouble(threshold) + " outside cosine range; clamping to [-1, 1]");
  }
  const double cosine = std::clamp(threshold, -1.0, 1.0);
  return std::sqrt(std::max(0.0, 2 - 2 * cosine));
}

std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& linkage,
                                                                   std::size_t count, double distanceThreshold) {
  if (count < 1) return {};
  if (count == 1) return {0};
  // Nodes below `count` are rows, and merge i creates node count + i. With three rows the merges
  // are nodes 3 and 4, and the last node, 4, is the root.
  const std::size_t nodes = 2 * count - 1;
  std::vector<std::int64_t> left(nodes, -1);
  std::vector<std::int64_t> right(nodes, -1);
  std::vector<double> height(nodes, 0.0);
  for (std::size_t i = 0; i + 1 < count; ++i) {
    left[count + i] = static_cast<std::int64_t>(linkage[4 * i]);
    right[count + i] = static_cast<std::int64_t>(linkage[4 * i + 1]);
    height[count + i] = linkage[4 * i + 2];
  }
  const auto n = static_cast<std::int64_t>(count);
  const auto valid = [&](std::int64_t node) { return node >= 0 && node < static_cast<std::int64_t>(nodes); };

  std::vector<std::int64_t> assignment(count, -1);
  std::int64_t next = 0;
  std::vector<std::int64_t> stack{static_cast<std::int64_t>(nodes) - 1};
  std::vector<std::int64_t> subtree;
  while (!stack.empty()) {
    const std::int64_t node = stack.back();
    stack.pop_back();
    if (!valid(node)) continue;
    if (node < n) {
      if (assignment[static_cast<std::size_t>(node)] < 0) assignment[static_cast<std::size_t>(node)] = next++;
      continue;
    }
    // The first merge within the distance on the way down turns its whole subtree into one
    // cluster. Heights further down are not tested, because centroid linkage can place a merge
    // higher than the one above it.
    if (height[static_cast<std::size_t>(node)] <= distanceThreshold) {
      subtree.assign(1, node);
      while (!subtree.empty()) {
        const std::int64_t below = subtree.back();
        subtree.pop_back();
        if (!valid(below)) continue;
        if (below < n) {
          assignment[static_cast<std::size_t>(below)] = next;
        } else {
          subtree.push_back(left[static_cast<std::size_t>(below)]);
          subtree.push_back(right[static_cast<std::size_t>(below)]);
        }
      }
      ++next;
      continue;
    }
    // The right child is pushed last and visited first, so numbers do not follow row order;
    // remapClusterIds() restores that.
    if (left[static_cast<std::size_t>(node)] >= 0) stack.push_back(left[static_cast<std::size_t>(node)]);
    if (right[static_cast<std::size_t>(node)] >= 0) stack.push_back(right[static_cast<std::size_t>(node)]);
  }
  // A row the walk did not reach gets a cluster of its own, so no -1 is returned.
  for (auto& id : assignment) {
    if (id < 0) id = next++;
  }
  return assignment;
}

std::vector<std::int64_t> AHCClustering::remapClusterIds(const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, std::int64_t> numbers;
  std::vector<std::int64_t> remapped;
  remapped.reserve(ids.size());
  for (const std::int64_t id : ids) {
    // The map's size is read before the insertion, so new ids are numbered from 0 in order of
    // first appearance: 5, 2, 5, 7 becomes 0, 1, 0, 2.
    const auto [entry, inserted] = numbers.try_emplace(id, static_cast<std::int64_t>(numbers.size()));
    remapped.push_back(entry->second);
  }
  return remapped;
}

}  // namespace tessaro
