#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/UUID.hpp"
#include "Tessaro/Diarizer/Clustering/RawEmbedding.hpp"
#include "Tessaro/Diarizer/Clustering/SendableSpeaker.hpp"
#include "Tessaro/Shared/KeyedCoding.hpp"

namespace tessaro {

// One known voice: an identity, a unit-length main embedding, a bounded history of segment
// embeddings and the speech time attributed so far. Shared by reference (std::shared_ptr): the
// speaker store and every caller that got the record from it hold the same object.
//
// Thread rule: the record guards its fields with its own mutex, so holders on different threads
// may read and change it at any time. Accessors return copies; setters and the operations below
// are each atomic. Lock order: a speaker store locks its own lock first and a record second,
// never the reverse; no operation here holds two records' locks at once.
class Speaker {
 public:
  static constexpr std::size_t rawEmbeddingCap = 50;  // additions and merges keep at most this many entries
  static constexpr float minimumEnergy = 0.01f;       // embeddings whose sum of squares is not above it are ignored

  // Every field but the id, as one value.
  struct Fields {
    std::string name;
    std::vector<float> currentEmbedding;  // unit length after every operation of the record
    float duration = 0;                   // seconds of speech
    platform::WallTime createdAt;
    platform::WallTime updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;  // the store spares it from removal and merging
  };

  // The id defaults to a random upper-case UUID text, the name to the id, both times to now.
  // The embedding is normalised; the count starts at 1 and the history empty.
  explicit Speaker(std::optional<std::string> id = std::nullopt, std::optional<std::string> name = std::nullopt,
                   const std::vector<float>& currentEmbedding = {}, float duration = 0,
                   std::optional<platform::WallTime> createdAt = std::nullopt,
                   std::optional<platform::WallTime> updatedAt = std::nullopt, bool isPermanent = false);
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  const std::string& id() const noexcept { return id_; }  // fixed at construction

  std::string name() const;
  std::vector<float> currentEmbedding() const;
  float duration() const;
  platform::WallTime createdAt() const;
  platform::WallTime updatedAt() const;
  std::int64_t updateCount() const;
  std::vector<RawEmbedding> rawEmbeddings() const;
  bool isPermanent() const;

  // Direct writes; they keep no invariant (a written embedding is not normalised, a written
  // history not cut).
  void setName(std::string name);
  void setCurrentEmbedding(std::vector<float> embedding);
  void setDuration(float duration);
  void setCreatedAt(platform::WallTime time);
  void setUpdatedAt(platform::WallTime time);
  void setUpdateCount(std::int64_t count);
  void setRawEmbeddings(std::vector<RawEmbedding> entries);
  void setIsPermanent(bool isPermanent);

  // A consistent copy of every field.
  Fields fields() const;

  // Runs `work` on the fields under the record's lock: several reads or changes as one step.
  // `work` must not call this record (its lock is held) nor block on other threads.
  template <typename Work>
  decltype(auto) withFields(Work&& work) {
    std::lock_guard lock(mutex_);
    return std::forward<Work>(work)(fields_);
  }
  template <typename Work>
  decltype(auto) withFields(Work&& work) const {
    std::lock_guard lock(mutex_);
    return std::forward<Work>(work)(std::as_const(fields_));
  }

  // Folds one segment in: an embedding above the minimum energy is normalised and added to the
  // history, and the main embedding becomes the normalised blend of alpha parts history mean and
  // (1 - alpha) parts the segment (the blend is skipped when the lengths differ); the duration
  // grows, the count by one. Weaker embeddings change nothing at all.
  void updateMainEmbedding(float duration, const std::vector<float>& embedding, const platform::UUID& segmentId,
                           float alpha);

  // Appends an entry above the minimum energy, first dropping the front entry when the history
  // holds rawEmbeddingCap or more (one only), and recalculates the main embedding.
  void addRawEmbedding(const RawEmbedding& entry);

  // Main embedding = the normalised mean of the history entries as long as the first; nothing
  // changes when the history (or its first entry) is empty.
  void recalculateMainEmbedding();

  // Removes and returns the first entry of the segment, recalculating the main embedding.
  std::optional<RawEmbedding> removeRawEmbedding(const platform::UUID& segmentId);

  // Takes in `other` (read, never changed): its history after this one's, the durations and
  // counts summed (the count saturates), the name replaced when `keepName` is given, the main
  // embedding recalculated. Over rawEmbeddingCap entries, the newest rawEmbeddingCap are kept and
  // stored oldest first, so later additions still drop the oldest. `other` may be this record.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

  SendableSpeaker toSendable() const;

  // Keys "id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
  // "rawEmbeddings", "isPermanent" in that order; timestamps in seconds since 2001-01-01 UTC.
  // Throws std::invalid_argument for a non-finite number, which JSON cannot carry.
  KeyedCoding::Json toJson() const;
  // Every key is required, others are ignored; values are taken as stored (not normalised, not
  // cut). Throws the coder's out_of_range for a missing key and its type_error for a wrong value.
  static std::shared_ptr<Speaker> fromJson(const KeyedCoding::Json& json);

  // Identity is the id alone.
  friend bool operator==(const Speaker& a, const Speaker& b) noexcept { return a.id_ == b.id_; }

 private:
  const std::string id_;
  mutable std::mutex mutex_;
  Fields fields_;
};

}  // namespace tessaro

template <>
struct std::hash<tessaro::Speaker> {
  std::size_t operator()(const tessaro::Speaker& speaker) const noexcept { return std::hash<std::string>{}(speaker.id()); }
};
