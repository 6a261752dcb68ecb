// The store's maintenance operations for hosts: moving a segment between speakers, the list of
// ids and the global statistics.
#include <algorithm>
#include <mutex>

#include "Tessaro/Diarizer/Clustering/EmbeddingHistory.hpp"
#include "Tessaro/Diarizer/Clustering/SpeakerManager.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"
#include "Tessaro/Shared/SaturatingArithmetic.hpp"

namespace tessaro {

bool SpeakerManager::reassignSegment(const platform::UUID& segmentId, const std::string& fromId, const std::string& toId) {
  // Exclusive, because between the erase and the append below the entry is in neither record.
  // Other store operations wait for both steps, and neither speaker can be removed or merged away
  // after the lookup. Code that already holds one of these Speaker objects can still observe the
  // gap.
  std::unique_lock lock(queue_);
  const auto source = speakerDatabase_.find(fromId);
  const auto target = speakerDatabase_.find(toId);
  if (source == speakerDatabase_.end() || target == speakerDatabase_.end()) {
    logger_.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
    return false;
  }
  Speaker& from = *source->second;
  Speaker& to = *target->second;
  // One record's lock at a time. Within one record the entry moves to the end in one step.
  // Neither main embedding is recalculated and the target is not cut to the cap.
  const auto moved = from.withFields([&](Speaker::Fields& fields) -> std::optional<RawEmbedding> {
    auto& entries = fields.rawEmbeddings;
    const auto found = EmbeddingHistory::findSegment(entries, segmentId);
    if (found == entries.end()) return std::nullopt;
    // Copied first because the erase invalidates `found`. When source and target are the same, [A,
    // B, C] with A moved becomes [B, C, A] under a single hold of the record's lock.
    RawEmbedding entry = *found;
    entries.erase(found);
    if (&from == &to) entries.push_back(entry);
    return entry;
  });
  if (moved && &from != &to) {
    to.withFields([&](Speaker::Fields& fields) { fields.rawEmbeddings.push_back(*moved); });
  }
  if (!moved) {
    logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + fromId);
    return false;
  }
  logger_.info("✅ Reassigned segment " + segmentId.uuidString() + " from " + fromId + " to " + toId);
  return true;
}

std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const { return speakerIds(); }

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
  std::shared_lock lock(queue_);
  if (speakerDatabase_.empty()) return {};
  float totalDuration = 0;
  std::int64_t totalUpdates = 0;
  std::int64_t withHistory = 0;
  // The shared lock fixes which speakers are counted, but each record is locked separately, so the
  // totals may mix moments if a holder of a record changes it during the loop.
  for (const auto& [id, speaker] : speakerDatabase_) {
    speaker->withFields([&](const Speaker::Fields& fields) {
      totalDuration += fields.duration;
      totalUpdates = saturatingAdd(totalUpdates, fields.updateCount);
      withHistory += fields.rawEmbeddings.empty() ? 0 : 1;
    });
  }
  const auto count = static_cast<std::int64_t>(speakerDatabase_.size());
  // The early return for an empty store keeps `count` above zero. Three speakers with 12 updates
  // in total give 12 / 3 / 10 = 0.4; with 90 updates the log shows 3.00 and the result holds 1.
  const float confidence = static_cast<float>(totalUpdates) / static_cast<float>(count) / 10;
  logger_.info("Global stats - Speakers: " + std::to_string(count) + ", Duration: " + describeFixed(totalDuration, 1) +
               "s, Avg confidence: " + describeFixed(confidence, 2) + ", With history: " + std::to_string(withHistory));
  return {count, totalDuration, std::min(confidence, 1.0f), withHistory};
}

}  // namespace tessaro
