// The manager's steps between clustering and reconstruction: which embeddings train the
// clusterers, one centroid per speaker, the nearest centroid of every embedding, and the grid of
// chunks by local speakers that reconstruction reads.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Tessaro/Shared/RaggedRow.hpp"

namespace tessaro {

namespace {

// Runs to the end of the shorter vector, so a row of another length would be cut without notice;
// the callers check the row lengths before they sum.
void addScaled(std::vector<double>& sum, const std::vector<double>& vector, double weight) {
  for (std::size_t d = 0; d < sum.size() && d < vector.size(); ++d) sum[d] += weight * vector[d];
}

void scale(std::vector<double>& vector, double factor) {
  for (double& value : vector) value *= factor;
}

// Sums and dot products run over whole vectors: embeddings of one call must share a length.
OfflineDiarizationError centroidRowError(const std::string& text) { return OfflineDiarizationError::processingFailed(text); }

}  // namespace

// Returns positions in ascending order rather than copies, so a caller can still find each chosen
// embedding in the full list. With NaN somewhere in the second of three embeddings the result is
// {0, 2}; with NaN in all three it is {0, 1, 2}. Only embedding256 is examined, not rho128.
std::vector<std::size_t> OfflineDiarizerManager::selectTrainingEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
    const auto& values = timedEmbeddings[i].embedding256;
    if (std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); })) {
      indices.push_back(i);
    }
  }
  if (!indices.empty()) return indices;
  // When every embedding is damaged, clustering uses all of them rather than none.
  indices.resize(timedEmbeddings.size());
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  return indices;
}

// Tries three sources in turn and returns the first that yields a centroid. Row t of gamma and
// entry t of initialClusters must belong to trainingEmbeddings[t], because they are matched by
// position alone.
OfflineDiarizerManager::Centroids OfflineDiarizerManager::computeCentroids(
    const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
    const std::vector<std::int64_t>& initialClusters) {
  if (trainingEmbeddings.empty()) return {};
  requireUniformRows(trainingEmbeddings, "Centroids of the training embeddings", centroidRowError);
  const std::size_t dimension = trainingEmbeddings.front().size();
  if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) {
    // These centroids are already numbered by position, so the mapping is the identity.
    Centroids result{vbxOutput.centroids, {}};
    for (std::size_t k = 0; k < result.centroids.size(); ++k) {
      result.mapping[static_cast<std::int64_t>(k)] = static_cast<std::int64_t>(k);
    }
    return result;
  }
  if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
    Centroids result;
    const std::size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
    for (std::size_t k = 0; k < vbxOutput.pi.size(); ++k) {
      // Written as a negated comparison so that a NaN weight is skipped too. A skipped cluster
      // gets neither a centroid nor a mapping entry, so labels and positions can drift apart:
      // weights {0.6, 0, 0.4} give the mapping 0 to 0 and 2 to 1.
      if (!(vbxOutput.pi[k] > 1e-7)) continue;
      result.mapping[static_cast<std::int64_t>(k)] = static_cast<std::int64_t>(result.centroids.size());
      std::vector<double> centroid(dimension, 0.0);
      double total = 0;
      for (std::size_t t = 0; t < rows; ++t) {
        const double weight = k < vbxOutput.gamma[t].size() ? vbxOutput.gamma[t][k] : 0.0;
        if (!(weight > 0)) continue;
        total += weight;
        addScaled(centroid, trainingEmbeddings[t], weight);
      }
      // The weighted sum is divided by the weight actually added. Weights 0.5 and 0.25 on the
      // values 2 and 8 sum to 3, and 3 / 0.75 gives 4. A cluster to which no row contributed keeps
      // a zero vector, because its position is already recorded in the mapping; it then scores 0
      // against any finite embedding.
      if (total > 0) {
        scale(centroid, 1.0 / total);
      } else {
        centroid.assign(dimension, 0.0);
      }
      result.centroids.push_back(std::move(centroid));
    }
    // When no cluster passed the threshold, control falls through to the means of the initial
    // clusters.
    if (!result.centroids.empty()) return result;
  }
  return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

OfflineDiarizerManager::Centroids OfflineDiarizerManager::computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<std::int64_t>& clusters) {
  if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
  requireUniformRows(embeddings, "Centroids of the clusters", centroidRowError);
  std::map<std::int64_t, std::pair<std::vector<double>, std::int64_t>> sums;  // ascending labels
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    // A new entry starts with an empty vector. It must be sized before the first addScaled, whose
    // loop is bounded by the sum's length and would otherwise add nothing.
    auto [entry, created] = sums.try_emplace(clusters[i]);
    if (created) entry->second.first.assign(embeddings[i].size(), 0.0);
    addScaled(entry->second.first, embeddings[i], 1.0);
    ++entry->second.second;
  }
  Centroids result;
  for (auto& [label, entry] : sums) {
    // Labels need not be contiguous or start at 0: the clusters {5, 2, 5} give the mapping 2 to 0
    // and 5 to 1.
    result.mapping[label] = static_cast<std::int64_t>(result.centroids.size());
    if (entry.second > 0) scale(entry.first, 1.0 / static_cast<double>(entry.second));
    result.centroids.push_back(std::move(entry.first));
  }
  return result;
}

std::vector<std::vector<double>> OfflineDiarizerManager::computeFallbackCentroids(
    const std::vector<std::vector<double>>& embeddings) {
  // Needed before front() and the division by the count below.
  if (embeddings.empty()) return {};
  requireUniformRows(embeddings, "Fallback centroid", centroidRowError);
  std::vector<double> mean(embeddings.front().size(), 0.0);
  for (const auto& embedding : embeddings) addScaled(mean, embedding, 1.0);
  scale(mean, 1.0 / static_cast<double>(embeddings.size()));
  return {std::move(mean)};
}

// A vector whose squares sum to zero or NaN comes back unchanged, which avoids dividing by zero.
// {3, 4} has length 5 and becomes {0.6, 0.8}.
std::vector<double> OfflineDiarizerManager::normalize(const std::vector<double>& vector) {
  double squares = 0;
  for (const double value : vector) squares += value * value;
  if (vector.empty() || !(squares > 0)) return vector;
  std::vector<double> unit = vector;
  scale(unit, 1.0 / std::sqrt(squares));
  return unit;
}

// Equals the cosine similarity only when both vectors have unit length, which is why
// assignEmbeddings normalizes both sides first.
double OfflineDiarizerManager::dot(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (std::size_t d = 0; d < a.size(); ++d) sum += a[d] * b[d];
  return sum;
}

std::vector<std::int64_t> OfflineDiarizerManager::assignEmbeddings(
    const std::vector<std::vector<double>>& embeddingFeatures, const std::vector<std::vector<double>>& centroids) {
  std::vector<std::int64_t> assignments(embeddingFeatures.size(), 0);
  if (embeddingFeatures.empty() || centroids.empty()) return assignments;
  requireUniformRows(embeddingFeatures, "Embedding assignment", centroidRowError);
  // Checked here because dot answers 0 for unequal lengths: every score would tie and all
  // embeddings would silently land on centroid 0.
  if (const auto ragged = findRaggedRow(centroids, embeddingFeatures.front().size())) {
    throw centroidRowError("Embedding assignment: " + ragged->describe("centroid", "the embeddings"));
  }
  // Centroids are normalized once, outside the loop over the embeddings.
  std::vector<std::vector<double>> units;
  units.reserve(centroids.size());
  for (const auto& centroid : centroids) units.push_back(normalize(centroid));
  for (std::size_t i = 0; i < embeddingFeatures.size(); ++i) {
    const std::vector<double> embedding = normalize(embeddingFeatures[i]);
    // Starting at negative infinity lets a negative score win: with -0.2 and -0.5 the embedding
    // goes to centroid 0. The strict comparison below is false for NaN and for a tie, so neither
    // displaces an earlier choice.
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < units.size(); ++j) {
      const double score = dot(embedding, units[j]);
      if (score > best) {
        best = score;
        assignments[i] = static_cast<std::int64_t>(j);
      }
    }
  }
  return assignments;
}

// Embedding i goes with assignments[i]. For 2 chunks of 3 speakers and a clusterCount of 5, one
// embedding of chunk 1, speaker 2, assigned to 4, sets grid[1][2] to 4 and leaves the other five
// cells at -2. Entries outside the grid or the cluster range are dropped without an error.
std::vector<std::vector<std::int64_t>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
  // Negative counts are raised to 0 first, since the cast to an unsigned size would turn them into
  // huge ones.
  std::vector<std::vector<std::int64_t>> grid(
      static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numChunks)),
      std::vector<std::int64_t>(static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers)), -2));
  const std::size_t count = std::min(timedEmbeddings.size(), assignments.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t chunk = timedEmbeddings[i].chunkIndex;
    const std::int64_t speaker = timedEmbeddings[i].speakerIndex;
    const std::int64_t cluster = assignments[i];
    if (chunk < 0 || static_cast<std::size_t>(chunk) >= grid.size()) continue;
    auto& row = grid[static_cast<std::size_t>(chunk)];
    if (speaker < 0 || static_cast<std::size_t>(speaker) >= row.size()) continue;
    if (cluster < 0 || cluster >= clusterCount) continue;
    // If two embeddings name the same chunk and speaker, the later one wins.
    row[static_cast<std::size_t>(speaker)] = cluster;
  }
  return grid;
}

}  // namespace tessaro
