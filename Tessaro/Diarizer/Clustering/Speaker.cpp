/*
 * Implements one speaker's record: its main embedding, its history of segment embeddings and its
 * totals, all guarded by one mutex. Public operations enter through withFields and pass the locked
 * fields to the free helpers above them, which lock nothing themselves. A change to the history by
 * these operations ends in a recalculation of the main embedding from the history's mean, and a
 * folded-in segment is then blended over that mean. The plain setters and the JSON reader bypass
 * these rules and store what they are given.
 */
#include "Tessaro/Diarizer/Clustering/Speaker.hpp"

#include <algorithm>

#include "Tessaro/Diarizer/Clustering/EmbeddingHistory.hpp"
#include "Tessaro/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Tessaro/Shared/SaturatingArithmetic.hpp"

namespace tessaro {
namespace {

platform::WallTime now() { return platform::Clock::system().wallNow(); }

// The comparison is strict, so a sum of squares exactly at the minimum counts as too weak.
bool hasEnergy(const std::vector<float>& embedding) {
  // NaN content fails the comparison too.
  return VDSPOperations::sumOfSquares(embedding) > Speaker::minimumEnergy;
}

// ---- The record's rules over its fields; callers hold the record's lock ----

void recalculate(Speaker::Fields& fields) {
  const auto mean = EmbeddingHistory::normalizedMean(fields.rawEmbeddings,
                                                     [](const RawEmbedding& entry) -> const auto& { return entry.embedding(); });
  // Without a mean the old main embedding and its time stay, so a speaker whose history becomes
  // empty can still be matched.
  if (!mean) return;
  fields.currentEmbedding = *mean;
  fields.updatedAt = now();
}

void addEntry(Speaker::Fields& fields, const RawEmbedding& entry) {
  // Tested before the eviction below, so a weak entry cannot push an old one out of a full
  // history.
  if (!hasEnergy(entry.embedding())) return;
  // At 50 entries the front one goes and the new one makes 50 again. A longer history set directly
  // keeps its length, since one leaves for each one added.
  if (fields.rawEmbeddings.size() >= Speaker::rawEmbeddingCap) fields.rawEmbeddings.erase(fields.rawEmbeddings.begin());
  fields.rawEmbeddings.push_back(entry);
  recalculate(fields);
}

// Needs `current` to be at least as long as `segment`, as the loop indexes both by the segment's
// length. With alpha 0.9, segment (1, 0) and current (0, 1) mix to (0.1, 0.9), which normalises to
// about (0.11, 0.99).
std::vector<float> blend(const std::vector<float>& segment, const std::vector<float>& current, float alpha) {
  std::vector<float> mixed(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) mixed[i] = segment[i] * (1 - alpha) + current[i] * alpha;
  return VDSPOperations::l2Normalize(mixed);
}

}  // namespace

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
                 float duration, std::optional<platform::WallTime> createdAt, std::optional<platform::WallTime> updatedAt,
                 bool isPermanent)
    : id_(id ? std::move(*id) : platform::UUID::random().uuidString()) {
  // Read once, so that both times are equal when neither is given.
  const auto time = now();
  // Falls back to id_ and not to the parameter, whose text has already been moved out.
  fields_.name = name ? std::move(*name) : id_;
  fields_.currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
  fields_.duration = duration;
  fields_.createdAt = createdAt.value_or(time);
  fields_.updatedAt = updatedAt.value_or(time);
  fields_.isPermanent = isPermanent;
}

// The lambda returns by value, so the copy is made while the lock is held. Returning a reference
// here would let the caller read the field unlocked; the other accessors follow the same pattern.
std::string Speaker::name() const {
  return withFields([](const Fields& fields) { return fields.name; });
}
std::vector<float> Speaker::currentEmbedding() const {
  return withFields([](const Fields& fields) { return fields.currentEmbedding; });
}
float Speaker::duration() const {
  return withFields([](const Fields& fields) { return fields.duration; });
}
platform::WallTime Speaker::createdAt() const {
  return withFields([](const Fields& fields) { return fields.createdAt; });
}
platform::WallTime Speaker::updatedAt() const {
  return withFields([](const Fields& fields) { return fields.updatedAt; });
}
std::int64_t Speaker::updateCount() const {
  return withFields([](const Fields& fields) { return fields.updateCount; });
}
std::vector<RawEmbedding> Speaker::rawEmbeddings() const {
  return withFields([](const Fields& fields) { return fields.rawEmbeddings; });
}
bool Speaker::isPermanent() const {
  return withFields([](const Fields& fields) { return fields.isPermanent; });
}

void Speaker::setName(std::string name) {
  withFields([&](Fields& fields) { fields.name = std::move(name); });
}
void Speaker::setCurrentEmbedding(std::vector<float> embedding) {
  withFields([&](Fields& fields) { fields.currentEmbedding = std::move(embedding); });
}
void Speaker::setDuration(float duration) {
  withFields([&](Fields& fields) { fields.duration = duration; });
}
void Speaker::setCreatedAt(platform::WallTime time) {
  withFields([&](Fields& fields) { fields.createdAt = time; });
}
void Speaker::setUpdatedAt(platform::WallTime time) {
  withFields([&](Fields& fields) { fields.updatedAt = time; });
}
void Speaker::setUpdateCount(std::int64_t count) {
  withFields([&](Fields& fields) { fields.updateCount = count; });
}
void Speaker::setRawEmbeddings(std::vector<RawEmbedding> entries) {
  withFields([&](Fields& fields) { fields.rawEmbeddings = std::move(entries); });
}
void Speaker::setIsPermanent(bool isPermanent) {
  withFields([&](Fields& fields) { fields.isPermanent = isPermanent; });
}

Speaker::Fields Speaker::fields() const {
  return withFields([](const Fields& fields) { return fields; });
}

void Speaker::updateMainEmbedding(float duration, const std::vector<float>& embedding, const platform::UUID& segmentId,
                                  float alpha) {
  // The energy is measured on the embedding as given. After normalising, a faint one would have
  // unit length and pass the same test in addEntry.
  if (!hasEnergy(embedding)) return;
  const auto normalized = VDSPOperations::l2Normalize(embedding);
  const RawEmbedding entry(segmentId, normalized, now());
  withFields([&](Fields& fields) {
    // Must come before the blend: it sets the main embedding to the mean of a history that already
    // holds this segment, and that mean is what alpha weights.
    addEntry(fields, entry);
    // Guards the indexing in blend. When the lengths differ, the embedding left by addEntry
    // stands, and the duration and count still grow.
    if (fields.currentEmbedding.size() == normalized.size()) {
      fields.currentEmbedding = blend(normalized, fields.currentEmbedding, alpha);
    }
    fields.duration += duration;
    fields.updatedAt = now();
    fields.updateCount = saturatingAdd(fields.updateCount, 1);
  });
}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
  withFields([&](Fields& fields) { addEntry(fields, entry); });
}

void Speaker::recalculateMainEmbedding() {
  withFields([](Fields& fields) { recalculate(fields); });
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const platform::UUID& segmentId) {
  return withFields([&](Fields& fields) -> std::optional<RawEmbedding> {
    auto& entries = fields.rawEmbeddings;
    const auto found = EmbeddingHistory::findSegment(entries, segmentId);
    if (found == entries.end()) return std::nullopt;
    // Copied out first, because the erase invalidates the iterator.
    RawEmbedding removed = *found;
    entries.erase(found);
    // Removing the last entry leaves no mean, so the main embedding then stays as it was.
    recalculate(fields);
    return removed;
  });
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  // The other record is copied under its own lock before this one is locked, so no two locks
  // are ever held together (and a record merged into itself cannot deadlock).
  const Fields theirs = other.fields();
  withFields([&](Fields& fields) {
    fields.rawEmbeddings.insert(fields.rawEmbeddings.end(), theirs.rawEmbeddings.begin(), theirs.rawEmbeddings.end());
    // Cut before the recalculation, so the mean covers just the entries that are kept: 30 of ours
    // and 40 of theirs make 70, of which 50 remain.
    EmbeddingHistory::keepNewest(fields.rawEmbeddings, rawEmbeddingCap);
    fields.duration += theirs.duration;
    if (keepName) fields.name = *keepName;
    recalculate(fields);
    // Set here as well, because recalculate leaves the time alone when there is no mean.
    fields.updatedAt = now();
    fields.updateCount = saturatingAdd(fields.updateCount, theirs.updateCount);
  });
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

KeyedCoding::Json Speaker::toJson() const {
  // One snapshot feeds all the keys, so a change from another thread cannot leave the JSON half
  // old and half new.
  const Fields fields = this->fields();
  KeyedCoding::Json json = KeyedCoding::Json::object();
  json["id"] = id_;
  json["name"] = fields.name;
  json["currentEmbedding"] = KeyedCoding::encodeFloats(fields.currentEmbedding, "currentEmbedding");
  json["duration"] = KeyedCoding::encodeFloat(fields.duration, "duration");
  json["createdAt"] = KeyedCoding::encodeTimestamp(fields.createdAt);
  json["updatedAt"] = KeyedCoding::encodeTimestamp(fields.updatedAt);
  json["updateCount"] = fields.updateCount;
  KeyedCoding::Json entries = KeyedCoding::Json::array();
  for (const auto& entry : fields.rawEmbeddings) entries.push_back(entry.toJson());
  json["rawEmbeddings"] = std::move(entries);
  json["isPermanent"] = fields.isPermanent;
  return json;
}

std::shared_ptr<Speaker> Speaker::fromJson(const KeyedCoding::Json& json) {
  // Only the id goes through the constructor, as it is const afterwards. The rest is written
  // straight into the fields, which avoids the constructor's normalising and default times.
  auto speaker = std::make_shared<Speaker>(KeyedCoding::decodeString(json, "id"));
  Fields& fields = speaker->fields_;  // not shared yet: no lock needed
  fields.name = KeyedCoding::decodeString(json, "name");
  fields.currentEmbedding = KeyedCoding::decodeFloats(json, "currentEmbedding");
  fields.duration = KeyedCoding::decodeFloat(json, "duration");
  fields.createdAt = KeyedCoding::decodeTimestamp(json, "createdAt");
  fields.updatedAt = KeyedCoding::decodeTimestamp(json, "updatedAt");
  fields.updateCount = KeyedCoding::decodeInt64(json, "updateCount");
  const auto& entries = KeyedCoding::requireKey(json, "rawEmbeddings");
  // Checked explicitly because the loop below would also accept an object and walk through its
  // values.
  if (!entries.is_array()) throw KeyedCoding::Json::type_error::create(302, "\"rawEmbeddings\" must be an array", &entries);
  fields.rawEmbeddings.reserve(entries.size());
  for (const auto& entry : entries) fields.rawEmbeddings.push_back(RawEmbedding::fromJson(entry));
  fields.isPermanent = KeyedCoding::decodeBool(json, "isPermanent");
  return speaker;
}

}  // namespace tessaro
