/*
 * Builds history entries by two routes that meet in one private constructor: new embeddings are
 * normalised first, while decoded ones are passed on as stored. Encoding and decoding must agree
 * on the three key names and their formats.
 */
#include "Tessaro/Diarizer/Clustering/RawEmbedding.hpp"

#include <utility>

#include "Tessaro/Diarizer/Offline/Utils/VDSPOperations.hpp"

namespace tessaro {

RawEmbedding::RawEmbedding(const platform::UUID& segmentId, const std::vector<float>& embedding,
                           platform::WallTime timestamp)
    : RawEmbedding(Stored{}, segmentId, VDSPOperations::l2Normalize(embedding), timestamp) {}

// The tag argument selects this constructor, which moves the vector in unchanged. Decoding through
// the public one would normalise again and could shift the stored floats slightly, breaking
// equality with the saved entry.
RawEmbedding::RawEmbedding(Stored, const platform::UUID& segmentId, std::vector<float> embedding,
                           platform::WallTime timestamp)
    : segmentId_(segmentId), embedding_(std::move(embedding)), timestamp_(timestamp) {}

KeyedCoding::Json RawEmbedding::toJson() const {
  KeyedCoding::Json json = KeyedCoding::Json::object();
  json["segmentId"] = segmentId_.uuidString();
  json["embedding"] = KeyedCoding::encodeFloats(embedding_, "embedding");
  json["timestamp"] = KeyedCoding::encodeTimestamp(timestamp_);
  return json;
}

RawEmbedding RawEmbedding::fromJson(const KeyedCoding::Json& json) {
  return RawEmbedding(Stored{}, KeyedCoding::decodeUUID(json, "segmentId"), KeyedCoding::decodeFloats(json, "embedding"),
                      KeyedCoding::decodeTimestamp(json, "timestamp"));
}

}  // namespace tessaro
