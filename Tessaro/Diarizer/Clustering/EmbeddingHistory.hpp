#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "Tessaro/Diarizer/Clustering/RawEmbedding.hpp"
#include "Tessaro/Diarizer/Offline/Utils/VDSPOperations.hpp"

// Rules shared by the speaker record and the plain-value speaker operations, so both keep
// histories and means the same way.
namespace tessaro::EmbeddingHistory {

// The normalised element-wise mean of the embeddings as long as the first one (others are
// passed over); none when there is none or the first is empty. `embeddingOf(item)` gives an
// item's embedding.
template <typename Items, typename EmbeddingOf>
std::optional<std::vector<float>> normalizedMean(const Items& items, EmbeddingOf embeddingOf) {
  if (items.empty()) return std::nullopt;
  const std::size_t length = embeddingOf(*items.begin()).size();
  if (length == 0) return std::nullopt;
  std::vector<float> sum(length, 0.0f);
  std::size_t count = 0;
  for (const auto& item : items) {
    const std::vector<float>& embedding = embeddingOf(item);
    if (embedding.size() != length) continue;
    for (std::size_t i = 0; i < length; ++i) sum[i] += embedding[i];
    ++count;
  }
  const float divisor = static_cast<float>(count);
  for (float& value : sum) value /= divisor;
  return VDSPOperations::l2Normalize(sum);
}

// Over `capacity` entries: keeps the `capacity` newest (among equal timestamps the earlier in
// the list), ordered oldest first with equal timestamps in list order, so that a later
// addition, which drops the front entry, drops the oldest. At or below it: unchanged.
void keepNewest(std::vector<RawEmbedding>& entries, std::size_t capacity);

// The first entry of the segment, or end().
std::vector<RawEmbedding>::iterator findSegment(std::vector<RawEmbedding>& entries, const platform::UUID& segmentId);

}  // namespace tessaro::EmbeddingHistory
