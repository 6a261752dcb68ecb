#pragma once

#include <vector>

#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/UUID.hpp"
#include "Tessaro/Shared/KeyedCoding.hpp"

namespace tessaro {

// One entry of a speaker's embedding history: the embedding of one audio segment. Immutable.
class RawEmbedding {
 public:
  // Normalises the embedding to unit length.
  RawEmbedding(const platform::UUID& segmentId, const std::vector<float>& embedding, platform::WallTime timestamp);

  const platform::UUID& segmentId() const noexcept { return segmentId_; }  // the key entries are found by
  const std::vector<float>& embedding() const noexcept { return embedding_; }
  platform::WallTime timestamp() const noexcept { return timestamp_; }     // merges order by it

  // Keys "segmentId" (upper-case UUID text), "embedding", "timestamp" (seconds since 2001).
  KeyedCoding::Json toJson() const;
  // Takes the values as stored (the embedding is not normalised again). Throws the coder's
  // out_of_range for a missing key and its type_error for a wrong or unusable value.
  static RawEmbedding fromJson(const KeyedCoding::Json& json);

  bool operator==(const RawEmbedding&) const = default;

 private:
  struct Stored {};
  RawEmbedding(Stored, const platform::UUID& segmentId, std::vector<float> embedding, platform::WallTime timestamp);

  platform::UUID segmentId_;
  std::vector<float> embedding_;
  platform::WallTime timestamp_;
};

}  // namespace tessaro
