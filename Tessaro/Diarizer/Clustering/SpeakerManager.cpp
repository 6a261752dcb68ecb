/*
 * Keeps the speakers by id and decides for each incoming embedding whether it refines a known
 * speaker, founds a new one or is dropped. One reader-writer lock, queue_, guards the map and the
 * two number counters: searches share it, changes take it exclusively, and a record's own lock is
 * taken inside it. The helpers that find, update, create and reserve numbers take no store lock
 * and rely on their caller holding it. Records are shared, so whoever got one from the store sees
 * later changes and can keep using it after its removal.
 */
#include "Tessaro/Diarizer/Clustering/SpeakerManager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "Tessaro/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Tessaro/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"
#include "Tessaro/Shared/SaturatingArithmetic.hpp"

namespace tessaro {
namespace {

// Stands for "no speaker found" in search results, and is the start value that a real distance has
// to beat.
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float updateAlpha = 0.9f;  // weight of the history mean when an assignment refines a speaker

platform::WallTime wallNow() { return platform::Clock::system().wallNow(); }

// Seconds from `earlier` to `later` as a double, exact to the nanosecond where the difference
// fits 64 bits (it may not for decoded or upserted times far from now).
double secondsBetween(platform::WallTime earlier, platform::WallTime later) {
  const auto a = std::chrono::duration_cast<std::chrono::nanoseconds>(earlier.time_since_epoch()).count();
  const auto b = std::chrono::duration_cast<std::chrono::nanoseconds>(later.time_since_epoch()).count();
  std::int64_t difference = 0;
  // Subtracting as integers keeps every nanosecond until the final conversion. Converting both
  // times to double first would round them, as a present-day count of nanoseconds needs more than
  // a double's 53 bits.
  if (!__builtin_sub_overflow(b, a, &difference)) return static_cast<double>(difference) / 1e9;
  return (static_cast<double>(b) - static_cast<double>(a)) / 1e9;
}

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      logger_("SpeakerManager") {}

// ---- Numbering ----

void SpeakerManager::reserveNumber(const std::string& id) {
  // Ids that are not numbers reserve nothing: generated ids are plain decimal numbers, so a name
  // cannot collide with them.
  const auto value = numericSpeakerId(id);
  if (!value) return;
  // Both counters only move up here. With highest 5 and next 6, the id "12" gives 12 and 13, while
  // a later "3" or "-3" changes nothing.
  highestSpeakerId_ = std::max(highestSpeakerId_, *value);
  nextSpeakerId_ = std::max(nextSpeakerId_, saturatingAdd(*value, 1));
}

std::int64_t SpeakerManager::nextSpeakerId() const {
  std::shared_lock lock(queue_);
  return nextSpeakerId_;
}

std::int64_t SpeakerManager::highestSpeakerId() const {
  std::shared_lock lock(queue_);
  return highestSpeakerId_;
}

// ---- Assignment ----

SpeakerManager::Closest SpeakerManager::findClosestSpeaker(const std::vector<float>& embedding) const {
  // The result points at the map's own shared_ptr, so it is valid only while the caller holds the
  // store lock and the entry stays in the map.
  Closest closest{nullptr, infinity};
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float distance = speaker->withFields(
        [&](const Speaker::Fields& fields) { return SpeakerUtilities::cosineDistance(embedding, fields.currentEmbedding); });
    // Strictly less, so on a tie the first id in map order wins. A NaN or infinite distance is not
    // taken, which leaves the pointer null when no speaker is comparable.
    if (distance < closest.distance) closest = {&speaker, distance};
  }
  return closest;
}

std::shared_ptr<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                       float confidence, std::optional<float> speakerThreshold,
                                                       const std::optional<std::string>& newName) {
  // Checked before the lock and before any change, so a rejected embedding leaves the database
  // untouched.
  if (embedding.size() != embeddingSize) {
    logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return nullptr;
  }
  const auto normalized = VDSPOperations::l2Normalize(embedding);
  const float threshold = speakerThreshold.value_or(this->speakerThreshold);

  // Exclusive from the search on, because search and creation must be one step: with a lock for
  // each, two threads bringing the same new voice could both find no match and create two
  // speakers.
  std::unique_lock lock(queue_);
  const auto closest = findClosestSpeaker(normalized);
  // A distance equal to the threshold is not a match here, whereas findSpeaker and
  // findMatchingSpeakers accept it.
  if (closest.speaker && closest.distance < threshold) {
    updateExistingSpeaker(**closest.speaker, normalized, speechDuration, closest.distance);
    return *closest.speaker;
  }
  // Reached when no speaker is close enough. Speech of exactly the minimum duration still creates
  // one; anything shorter returns null and leaves no trace in the store.
  if (speechDuration >= minSpeechDuration) {
    return createNewSpeaker(normalized, speechDuration, closest.distance, newName, false);
  }
  logger_.debug("Audio segment too short (" + describeFloat(speechDuration) + "s) to create new speaker");
  return nullptr;
}

void SpeakerManager::updateExistingSpeaker(Speaker& speaker, const std::vector<float>& embedding, float duration,
                                           float distance) {
  // A second, separate limit decides whether the voice itself is refined. With a match threshold
  // of 0.7 and an embedding threshold of 0.5, a distance of 0.6 adds speech time but leaves the
  // main embedding, the history and the update count alone.
  if (distance < embeddingThreshold) {
    // Below the minimum energy the record's own update changes nothing.
    speaker.updateMainEmbedding(duration, embedding, platform::UUID::random(), updateAlpha);
    return;
  }
  const auto time = wallNow();
  // Both changes are made under one hold of the record's lock, so a reader cannot see the new
  // duration with the old time.
  speaker.withFields([&](Speaker::Fields& fields) {
    fields.duration += duration;
    fields.updatedAt = time;
  });
}

std::shared_ptr<Speaker> SpeakerManager::createNewSpeaker(const std::vector<float>& embedding, float duration,
                                                          float distanceToClosest, const std::optional<std::string>& name,
                                                          bool isPermanent) {
  // The next number is normally above the highest one. They meet when the saturating addition can
  // go no further, and going on would then reuse an id and replace its speaker in the map.
  if (nextSpeakerId_ <= highestSpeakerId_) {
    // Only when the largest 64-bit number is taken: a further number does not exist.
    logger_.error("Cannot create new speaker: no speaker number is left after " + std::to_string(highestSpeakerId_));
    return nullptr;
  }
  const auto normalized = VDSPOperations::l2Normalize(embedding);
  const std::int64_t number = nextSpeakerId_;
  const std::string id = std::to_string(number);
  // Advanced at creation and not lowered by a removal or merge, so the number of a departed
  // speaker is not handed out again until a reset.
  nextSpeakerId_ = saturatingAdd(number, 1);
  highestSpeakerId_ = std::max(highestSpeakerId_, number);

  auto speaker = std::make_shared<Speaker>(id, name.value_or("Speaker " + id), normalized, duration, std::nullopt,
                                           std::nullopt, isPermanent);
  // Puts the founding segment into the history. Without it the first refinement would take its
  // mean from the second segment alone and lose this one. The record is not in the map yet, so no
  // other thread can see it half built.
  speaker->addRawEmbedding(RawEmbedding(platform::UUID::random(), normalized, wallNow()));
  speakerDatabase_[id] = speaker;
  logger_.info("Created new speaker " + id + " (distance to closest: " + describeFloat(distanceToClosest) + ")");
  return speaker;
}

// ---- Seeding ----

void SpeakerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers,
                                             SpeakerInitializationMode mode, bool preserveIfPermanent) {
  // reset takes the store lock itself, so it has to run before the lock below is taken.
  if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);

  std::unique_lock lock(queue_);
  for (const auto& known : speakers) {
    if (!known) continue;
    const std::string& id = known->id();
    // Reads just the length under the record's lock, which avoids copying the whole embedding.
    const std::size_t length = known->withFields([](const Speaker::Fields& fields) { return fields.currentEmbedding.size(); });
    if (length != embeddingSize) {
      logger_.warning("Skipping speaker " + id + " - invalid embedding size: " + std::to_string(length));
      continue;
    }
    bool takenIn = true;
    const auto stored = speakerDatabase_.find(id);
    if (stored == speakerDatabase_.end()) {
      // The caller's object itself is stored, not a copy, so later changes made through either
      // side show on both.
      speakerDatabase_[id] = known;
    } else {
      // Looked up once for the stored speaker; the flag of the incoming one plays no part in this
      // decision.
      const bool protectedSpeaker = preserveIfPermanent && stored->second->isPermanent();
      switch (mode) {
        // An id can be present even after a reset, either because a permanent speaker was kept or
        // because the list names the same id twice. The later one then overwrites, unless
        // protection applies.
        case SpeakerInitializationMode::reset:
        case SpeakerInitializationMode::overwrite:
          if (protectedSpeaker) {
            logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
            takenIn = false;
          } else {
            logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
            // Swaps the pointer only. Anyone still holding the old record keeps a working object
            // that the store no longer knows.
            stored->second = known;
          }
          break;
        case SpeakerInitializationMode::merge:
          if (protectedSpeaker) {
            logger_.warning("Failed to merge Speaker " + id + " into Speaker " + id +
                            " because the existing speaker is permanent. Skipping");
            takenIn = false;
          } else {
            logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
            // The stored object survives and absorbs the new one's history, duration and count,
            // but takes the new one's name.
            stored->second->mergeWith(*known, known->name());
          }
          break;
        case SpeakerInitializationMode::skip:
          logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
          takenIn = false;
          break;
      }
    }
    // A speaker that was turned away needs no reservation, because its id is already in the
    // database.
    if (!takenIn) continue;
    reserveNumber(id);
    const std::size_t entries = known->withFields([](const Speaker::Fields& fields) { return fields.rawEmbeddings.size(); });
    logger_.info("Initialized known speaker: " + id + " with " + std::to_string(entries) + " raw embeddings");
  }
  // Also runs for an empty list, and puts the next number directly after the highest one: highest
  // 12 gives 13.
  nextSpeakerId_ = saturatingAdd(highestSpeakerId_, 1);
  logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
               " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// ---- Searches ----

SpeakerManager::SpeakerMatch SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                         std::optional<float> speakerThreshold) const {
  const float threshold = speakerThreshold.value_or(this->speakerThreshold);
  std::shared_lock lock(queue_);
  const auto closest = findClosestSpeaker(embedding);
  // The id is copied into the result while the lock is held, since the pointer to the entry must
  // not outlive it.
  if (closest.speaker && closest.distance <= threshold) return {(*closest.speaker)->id(), closest.distance};
  return {std::nullopt, infinity};
}

std::vector<SpeakerManager::MatchingSpeaker> SpeakerManager::findMatchingSpeakers(
    const std::vector<float>& embedding, std::optional<float> speakerThreshold) const {
  const float threshold = speakerThreshold.value_or(this->speakerThreshold);
  std::vector<MatchingSpeaker> matches;
  std::shared_lock lock(queue_);
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float distance = speaker->withFields(
        [&](const Speaker::Fields& fields) { return SpeakerUtilities::cosineDistance(embedding, fields.currentEmbedding); });
    if (distance <= threshold) matches.push_back({id, distance});
  }
  // Nearest first. The sort is stable, so speakers at equal distance stay in the map's id order
  // and the result is repeatable.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const MatchingSpeaker& a, const MatchingSpeaker& b) { return a.distance < b.distance; });
  return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& predicate) const {
  std::vector<std::string> ids;
  std::shared_lock lock(queue_);
  for (const auto& [id, speaker] : speakerDatabase_) {
    // The predicate runs under the shared store lock but with no record lock held. It may read the
    // speaker through its accessors, but must not call a method here that changes the store, which
    // would wait for this very lock.
    if (predicate(*speaker)) ids.push_back(id);
  }
  return ids;
}

std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                                              bool excludeIfBothPermanent) const {
  const float threshold = speakerThreshold.value_or(this->speakerThreshold);
  // Holds a pointer to the map's key instead of a copy; it stays valid because the shared lock is
  // kept until the pairs are built.
  struct Entry {
    const std::string* id;
    std::vector<float> embedding;
    bool isPermanent;
  };
  std::vector<MergeablePair> pairs;
  std::shared_lock lock(queue_);
  // One copy per record up front: n(n-1)/2 comparisons then need no record locks.
  std::vector<Entry> entries;
  entries.reserve(speakerDatabase_.size());
  for (const auto& [id, speaker] : speakerDatabase_) {
    // The binding's address goes in by value: clang 14 refuses lambdas capturing a structured binding.
    speaker->withFields([&entries, key = &id](const Speaker::Fields& fields) {
      entries.push_back({key, fields.currentEmbedding, fields.isPermanent});
    });
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& a = entries[i];
    // Starting after i compares each pair once and no speaker with itself: 4 speakers give 6
    // comparisons.
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      const Entry& b = entries[j];
      if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
        logger_.info("findMergeablePairs: Skipping " + *a.id + " and " + *b.id + " as both are permanent");
        continue;
      }
      // Written as a negated "less than" so that a NaN distance is skipped too.
      if (!(SpeakerUtilities::cosineDistance(a.embedding, b.embedding) < threshold)) continue;
      // A permanent speaker goes second when just one of the two is permanent, which makes it the
      // destination if the pair is passed on to mergeSpeaker in this order. For ids "1" and "2", a
      // permanent "2" gives (1, 2); with neither permanent the result is (2, 1).
      pairs.push_back(b.isPermanent ? MergeablePair{*a.id, *b.id} : MergeablePair{*b.id, *a.id});
    }
  }
  // One speaker may appear in several pairs. After merging one pair, another may name an id that
  // is gone, which mergeSpeaker ignores.
  return pairs;
}

// ---- Plain reads ----

bool SpeakerManager::hasSpeaker(const std::string& id) const {
  std::shared_lock lock(queue_);
  return speakerDatabase_.contains(id);
}

std::int64_t SpeakerManager::speakerCount() const {
  std::shared_lock lock(queue_);
  return static_cast<std::int64_t>(speakerDatabase_.size());
}

// The order is that of text, not of numbers: "10" comes before "2".
std::vector<std::string> SpeakerManager::sortedIds(const Predicate& include) const {
  // The map is ordered by std::string, which compares bytes as unsigned values: UTF-8 text thus
  // comes out in code-point order.
  std::vector<std::string> ids;
  std::shared_lock lock(queue_);
  for (const auto& [id, speaker] : speakerDatabase_) {
    if (include(*speaker)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  return sortedIds([](const Speaker&) { return true; });
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  return sortedIds([](const Speaker& speaker) { return speaker.isPermanent(); });
}

// Copies the map but not the speakers: later insertions and removals do not show in the result,
// while changes to a record do.
std::map<std::string, std::shared_ptr<Speaker>> SpeakerManager::getAllSpeakers() const {
  std::shared_lock lock(queue_);
  return speakerDatabase_;
}

std::vector<std::shared_ptr<Speaker>> SpeakerManager::getSpeakerList() const {
  std::vector<std::shared_ptr<Speaker>> speakers;
  std::shared_lock lock(queue_);
  speakers.reserve(speakerDatabase_.size());
  for (const auto& [id, speaker] : speakerDatabase_) speakers.push_back(speaker);
  return speakers;
}

std::shared_ptr<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  std::shared_lock lock(queue_);
  const auto found = speakerDatabase_.find(id);
  // The returned pointer shares ownership, so the speaker stays usable even if another thread
  // removes it right afterwards.
  return found == speakerDatabase_.end() ? nullptr : found->second;
}

float SpeakerManager::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) const {
  return SpeakerUtilities::cosineDistance(a, b);
}

// ---- Permanence ----

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  // Exclusive although the map itself does not change, so that the flag cannot flip between the
  // permanence check and the erase of a removal or merge running here.
  std::unique_lock lock(queue_);
  const auto found = speakerDatabase_.find(id);
  if (found == speakerDatabase_.end()) {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
    return;
  }
  logger_.info("Marking speaker " + id + " as permanent.");
  found->second->setIsPermanent(true);
}

void SpeakerManager::revokePermanence(const std::string& id) {
  std::unique_lock lock(queue_);
  const auto found = speakerDatabase_.find(id);
  if (found == speakerDatabase_.end()) {
    logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
    return;
  }
  logger_.info("Revoking permanence from speaker " + id + ".");
  found->second->setIsPermanent(false);
}

void SpeakerManager::resetPermanentFlags() {
  std::unique_lock lock(queue_);
  for (const auto& [id, speaker] : speakerDatabase_) speaker->setIsPermanent(false);
}

// ---- Merging and removal ----

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
  // Without this, a speaker merged into itself would double its totals and then be erased.
  if (sourceId == destinationId) return;
  std::unique_lock lock(queue_);
  const auto source = speakerDatabase_.find(sourceId);
  const auto destination = speakerDatabase_.find(destinationId);
  if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) return;
  // Only the source's flag matters, as the destination survives the merge in any case.
  if (stopIfPermanent && source->second->isPermanent()) return;
  destination->second->mergeWith(*source->second, mergedName);
  // Erased after the merge has copied its data. The iterator is still good, because merging
  // changes the records and not the map.
  speakerDatabase_.erase(source);
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  std::unique_lock lock(queue_);
  const auto found = speakerDatabase_.find(id);
  if (found == speakerDatabase_.end()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  if (keepIfPermanent && found->second->isPermanent()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  // Drops the store's reference only; the number counters stay as they are.
  speakerDatabase_.erase(found);
  logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(platform::WallTime since, bool keepIfPermanent) {
  removeInactive([&](platform::WallTime updatedAt) { return updatedAt < since; }, keepIfPermanent);
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
  // Read once, before the lock, so that all speakers are judged against the same moment.
  const auto time = wallNow();
  // Strictly more, so with a limit of 60 a speaker updated exactly 60 seconds ago stays. An update
  // time in the future gives a negative age and also stays for any limit of zero or more.
  removeInactive([&](platform::WallTime updatedAt) { return secondsBetween(updatedAt, time) > seconds; },
                 keepIfPermanent);
}

void SpeakerManager::removeInactive(const std::function<bool(platform::WallTime)>& isInactive, bool keepIfPermanent) {
  std::unique_lock lock(queue_);
  std::erase_if(speakerDatabase_, [&](const auto& entry) {
    // Time and flag are read in one step under the record's lock. The test runs inside that lock,
    // which is why it is handed only the time and not the speaker.
    const bool remove = entry.second->withFields([&](const Speaker::Fields& fields) {
      return isInactive(fields.updatedAt) && !(keepIfPermanent && fields.isPermanent);
    });
    if (remove) logger_.info("Removing speaker " + entry.first + " due to inactivity");
    return remove;
  });
}

void SpeakerManager::removeSpeakers(const Predicate& predicate, bool keepIfPermanent) {
  std::unique_lock lock(queue_);
  std::erase_if(speakerDatabase_, [&](const auto& entry) {
    // The predicate is asked first, so it also sees permanent speakers that are then kept. It runs
    // under the exclusive store lock and must not call back into the store.
    if (!predicate(*entry.second) || (keepIfPermanent && entry.second->isPermanent())) return false;
    logger_.info("Removing speaker " + entry.first + " based on predicate");
    return true;
  });
}

// ---- Writing back and resetting ----

void SpeakerManager::upsertSpeaker(const Speaker& record) {
  // Copied before the store's lock is taken: the record may be one of the stored ones.
  auto fields = record.fields();
  // The name is not passed on: a stored speaker keeps its own, and a newly inserted one is named
  // after its id.
  upsertSpeaker(record.id(), fields.currentEmbedding, fields.duration, std::move(fields.rawEmbeddings),
                fields.updateCount, fields.createdAt, fields.updatedAt, fields.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::vector<float>& currentEmbedding, float duration,
                                   std::vector<RawEmbedding> rawEmbeddings, std::int64_t updateCount,
                                   std::optional<platform::WallTime> createdAt,
                                   std::optional<platform::WallTime> updatedAt, bool isPermanent) {
  std::unique_lock lock(queue_);
  const auto time = wallNow();
  const auto found = speakerDatabase_.find(id);
  if (found != speakerDatabase_.end()) {
    // Changes the stored object in place instead of replacing it, so holders of the record see the
    // new values. Its name and creation time are left alone.
    found->second->withFields([&](Speaker::Fields& fields) {
      fields.currentEmbedding = currentEmbedding;
      fields.duration = duration;
      fields.rawEmbeddings = std::move(rawEmbeddings);
      fields.updateCount = updateCount;
      fields.updatedAt = updatedAt.value_or(time);
      // Permanence can be gained here but not lost; taking it away needs revokePermanence or
      // resetPermanentFlags.
      fields.isPermanent = fields.isPermanent || isPermanent;
    });
    logger_.info("Updated existing speaker: " + id);
    return;
  }
  auto speaker = std::make_shared<Speaker>(id, id, currentEmbedding, duration, createdAt.value_or(time),
                                           updatedAt.value_or(time), isPermanent);
  // The constructor takes neither of these and would leave an empty history and a count of 1.
  speaker->withFields([&](Speaker::Fields& fields) {
    fields.rawEmbeddings = std::move(rawEmbeddings);
    fields.updateCount = updateCount;
  });
  speakerDatabase_[id] = std::move(speaker);
  // Needed for an insertion only; without it a later createNewSpeaker could produce this id again
  // and replace the speaker.
  reserveNumber(id);
  logger_.info("Inserted new speaker: " + id);
}

void SpeakerManager::reset(bool keepIfPermanent) {
  std::unique_lock lock(queue_);
  if (keepIfPermanent) {
    std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second->isPermanent(); });
    highestSpeakerId_ = 0;
    // The highest number is worked out anew from the survivors, so numbers above it become free
    // again. If "3" and "Anna" are kept and "9" is removed, the highest becomes 3 and the next 4.
    for (const auto& [id, speaker] : speakerDatabase_) {
      if (const auto value = numericSpeakerId(id)) highestSpeakerId_ = std::max(highestSpeakerId_, *value);
    }
  } else {
    speakerDatabase_.clear();
    highestSpeakerId_ = 0;
  }
  // After a full clear this restarts the numbering at 1.
  nextSpeakerId_ = saturatingAdd(highestSpeakerId_, 1);
  logger_.info("Speaker database reset");
}

}  // namespace tessaro
