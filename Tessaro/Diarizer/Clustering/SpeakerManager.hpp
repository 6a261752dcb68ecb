#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/UUID.hpp"
#include "Tessaro/Diarizer/Clustering/RawEmbedding.hpp"
#include "Tessaro/Diarizer/Clustering/Speaker.hpp"
#include "Tessaro/Diarizer/Clustering/SpeakerInitializationMode.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// The online diarizer's speaker database: speaker ids to shared Speaker records. It assigns each
// new embedding to the nearest known speaker (cosine distance), creates a speaker numbered 1, 2,
// 3... for new voices with enough speech, or drops the embedding; hosts seed, query, merge,
// remove and write back speakers. Records handed out are the stored objects themselves.
//
// Thread rule: every operation may be called from any thread. The database and the numbering
// are guarded by one shared mutex (reads shared, changes exclusive), so each operation is
// atomic with respect to the others; records are locked by their own mutex after it. Predicates
// run inside the store's lock and must not call the store. The four thresholds are plain
// fields: change them only while no other thread runs an operation of the store.
class SpeakerManager {
 public:
  static constexpr std::size_t embeddingSize = 256;  // the only length assignment and seeding accept

  struct SpeakerMatch {
    std::optional<std::string> id;
    float distance = 0;
  };
  struct MatchingSpeaker {
    std::string id;
    float distance = 0;
    bool operator==(const MatchingSpeaker&) const = default;
  };
  struct MergeablePair {
    std::string speakerToMerge;
    std::string destination;
    bool operator==(const MergeablePair&) const = default;
  };
  struct GlobalSpeakerStats {
    std::int64_t totalSpeakers = 0;
    float totalDuration = 0;
    float averageConfidence = 0;  // mean updates per speaker / 10, at most 1
    std::int64_t speakersWithHistory = 0;
    bool operator==(const GlobalSpeakerStats&) const = default;
  };
  using Predicate = std::function<bool(const Speaker&)>;

  // An empty store numbering from 1; the thresholds are taken as given.
  SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                 float minEmbeddingUpdateDuration);
  SpeakerManager(const SpeakerManager&) = delete;
  SpeakerManager& operator=(const SpeakerManager&) = delete;

  float speakerThreshold;            // assign to the nearest speaker only below this distance
  float embeddingThreshold;          // an assignment also refines the main embedding only below this
  float minSpeechDuration;           // seconds a new speaker needs
  float minEmbeddingUpdateDuration;  // seconds; kept for the caller, read by no operation

  // Takes the given records in (the objects themselves) under their ids; `mode` decides what
  // happens to ids already stored, and `reset` clears the store first (a separate step).
  // Records whose embedding is not embeddingSize long are skipped. Numeric ids taken in are
  // reserved: the next created id lies above them.
  void initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers,
                               SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                               bool preserveIfPermanent = true);

  // The stored speaker the embedding was assigned to (updated in place), a newly created one,
  // or none (wrong length, or too little speech for a new speaker). `confidence` has no effect.
  // With no threshold given, the store's speakerThreshold applies.
  std::shared_ptr<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                         float confidence = 1.0f, std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);

  // The nearest speaker when its distance is at most the threshold, else (none, infinity).
  SpeakerMatch findSpeaker(const std::vector<float>& embedding,
                           std::optional<float> speakerThreshold = std::nullopt) const;
  // Every speaker at most the threshold away, nearest first (ties in the store's order).
  std::vector<MatchingSpeaker> findMatchingSpeakers(const std::vector<float>& embedding,
                                                    std::optional<float> speakerThreshold = std::nullopt) const;
  std::vector<std::string> findSpeakers(const Predicate& predicate) const;
  // Pairs closer than the threshold; the non-permanent one of a mixed pair, else the later one,
  // is the one to merge. Nothing is merged.
  std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                bool excludeIfBothPermanent = true) const;

  bool hasSpeaker(const std::string& id) const;
  std::int64_t speakerCount() const;
  std::vector<std::string> speakerIds() const;           // sorted by character codes ("10" before "2")
  std::vector<std::string> permanentSpeakerIds() const;  // sorted the same way
  std::map<std::string, std::shared_ptr<Speaker>> getAllSpeakers() const;
  std::vector<std::shared_ptr<Speaker>> getSpeakerList() const;
  std::shared_ptr<Speaker> getSpeaker(const std::string& id) const;

  void makeSpeakerPermanent(const std::string& id);
  void revokePermanence(const std::string& id);

  // Folds the source into the destination and removes the source; nothing when the ids are
  // equal, either is missing, or the source is permanent and `stopIfPermanent` is set.
  void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                    const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);

  void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
  // Removes speakers last updated strictly before `since`.
  void removeSpeakersInactive(platform::WallTime since, bool keepIfPermanent = true);
  // Removes speakers last updated more than `seconds` ago, compared in double seconds: +inf and
  // NaN remove nothing, -inf every speaker not kept.
  void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
  void removeSpeakers(const Predicate& predicate, bool keepIfPermanent = true);

  // Writes the record's values (not its name, not the object) into the store: an existing
  // speaker takes them in place (permanence is never cleared), a new one is created named by
  // its id. A numeric id is reserved.
  void upsertSpeaker(const Speaker& record);
  void upsertSpeaker(const std::string& id, const std::vector<float>& currentEmbedding, float duration,
                     std::vector<RawEmbedding> rawEmbeddings = {}, std::int64_t updateCount = 1,
                     std::optional<platform::WallTime> createdAt = std::nullopt,
                     std::optional<platform::WallTime> updatedAt = std::nullopt, bool isPermanent = false);

  // Empties the store (or keeps the permanent speakers) and rewinds the numbering to just above
  // the numeric ids left.
  void reset(bool keepIfPermanent = true);
  void resetPermanentFlags();

  float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) const;

  // Moves the segment's history entry from one speaker to the end of another's (or of the same
  // one's); nothing else changes. False, with a warning, when a speaker or the segment is missing.
  bool reassignSegment(const platform::UUID& segmentId, const std::string& fromId, const std::string& toId);
  // The stored ids (not names), sorted by character codes.
  std::vector<std::string> getCurrentSpeakerNames() const;
  GlobalSpeakerStats getGlobalSpeakerStats() const;

  // The number the next created speaker gets, and the largest numeric id known. When the 64-bit
  // range is used up both stay at its maximum and no speaker is created any more.
  std::int64_t nextSpeakerId() const;
  std::int64_t highestSpeakerId() const;

 private:
  struct Closest {
    const std::shared_ptr<Speaker>* speaker = nullptr;
    float distance = 0;
  };

  // Callers hold queue_ (shared or exclusive).
  Closest findClosestSpeaker(const std::vector<float>& embedding) const;
  // Callers hold queue_ exclusively.
  void updateExistingSpeaker(Speaker& speaker, const std::vector<float>& embedding, float duration, float distance);
  std::shared_ptr<Speaker> createNewSpeaker(const std::vector<float>& embedding, float duration,
                                            float distanceToClosest, const std::optional<std::string>& name,
                                            bool isPermanent);
  void reserveNumber(const std::string& id);
  void removeInactive(const std::function<bool(platform::WallTime)>& isInactive, bool keepIfPermanent);
  std::vector<std::string> sortedIds(const Predicate& include) const;

  AppLogger logger_;
  // Ordered by id, which makes the scan order (and so ties between equally near speakers)
  // reproducible.
  std::map<std::string, std::shared_ptr<Speaker>> speakerDatabase_;
  std::int64_t nextSpeakerId_ = 1;
  // The store's queue ("speaker.manager.queue"): guards the database and both counters.
  mutable std::shared_mutex queue_;
  std::int64_t highestSpeakerId_ = 0;
};

}  // namespace tessaro
