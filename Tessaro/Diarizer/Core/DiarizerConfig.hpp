#pragma once

#include <cstdint>

namespace tessaro {

// The online diarizer's configuration. Every field is the host's to read and change.
struct DiarizerConfig {
  float clusteringThreshold = 0.7f;        // cosine distance; the store assigns below 1.2x, updates below 0.8x
  float minSpeechDuration = 1.0f;          // seconds: least speech of a new speaker and of an emitted segment
  float minEmbeddingUpdateDuration = 2.0f; // seconds: kept by the speaker store, read by none of its operations
  float minSilenceGap = 0.5f;              // seconds: carried, read by no operation
  std::int64_t numClusters = -1;           // carried, read by no operation (-1: speaker count not fixed)
  float minActiveFramesCount = 10.0f;      // segmentation frames a speaker needs in a chunk before it is embedded
  bool debugMode = false;                  // results also carry the speaker database and the stage timings
  float chunkDuration = 10.0f;             // seconds of audio per chunk, rounded to whole seconds before use
  float chunkOverlap = 0.0f;               // seconds consecutive chunks overlap, rounded to whole seconds before use

  // The defaults of every field (equal to default_()).
  static const DiarizerConfig& default_();

  bool operator==(const DiarizerConfig&) const = default;
};

}  // namespace tessaro
