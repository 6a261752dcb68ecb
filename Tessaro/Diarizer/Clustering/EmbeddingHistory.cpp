/*
 * Trims embedding histories by timestamp and finds entries by segment with a linear scan. Trimming
 * reorders and erases in place, so iterators from an earlier search must not be reused after it.
 */
#include "Tessaro/Diarizer/Clustering/EmbeddingHistory.hpp"

#include <algorithm>

namespace tessaro::EmbeddingHistory {

void keepNewest(std::vector<RawEmbedding>& entries, std::size_t capacity) {
  if (entries.size() <= capacity) return;
  // With capacity 2, timestamps 5, 9, 7 become 9, 7, 5, are cut to 9, 7 and end as 7, 9.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp() > b.timestamp(); });
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(capacity), entries.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp() < b.timestamp(); });
}

std::vector<RawEmbedding>::iterator findSegment(std::vector<RawEmbedding>& entries, const platform::UUID& segmentId) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const RawEmbedding& entry) { return entry.segmentId() == segmentId; });
}

}  // namespace tessaro::EmbeddingHistory
