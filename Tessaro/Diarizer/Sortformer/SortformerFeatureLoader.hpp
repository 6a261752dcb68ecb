#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Tessaro/Diarizer/Sortformer/SortformerConfig.hpp"

namespace tessaro {

// Cuts one whole recording's mel features into the model's chunks (batch mode): each chunk is
// its core of chunkLen mel frames with up to lc frames of left context and rc frames of
// look-ahead. A chunk is produced only when its whole look-ahead lies inside the recording, so
// the final stretch (at most one core) gets none. All lengths below count mel frames.
struct SortformerFeatureLoader {
  struct Chunk {
    std::vector<float> chunkFeatures;  // frame-major, melFeatures values per frame
    std::int64_t chunkLength = 0;      // valid mel frames in chunkFeatures
    std::int64_t leftOffset = 0;       // left-context frames before the core
    std::int64_t rightOffset = 0;      // look-ahead frames after the core
  };

  std::int64_t numChunks = 0;     // max(0, (featLength - rc) / chunkLen); informational
  std::int64_t lc = 0;            // left context (chunkLeftContext x subsampling; negative counts as 0)
  std::int64_t rc = 0;            // right context (chunkRightContext x subsampling; negative counts as 0)
  std::int64_t chunkLen = 0;      // core (chunkLen x subsampling)
  std::int64_t melFeatures = 0;   // values per mel frame
  std::vector<float> featSeq;     // every mel frame of the recording, frame-major
  std::int64_t featLength = 0;    // valid mel frames
  std::int64_t featSeqLength = 0; // mel frames in featSeq
  std::int64_t startFeat = 0;     // first core frame of the next chunk
  std::int64_t endFeat = 0;       // end (exclusive) of the last chunk's core

  // Computes the recording's log-mel features (16 kHz mono, predecessor sample 0).
  SortformerFeatureLoader(const SortformerConfig& config, const std::vector<float>& audio);

  // The next chunk, advancing the iterator; none once the look-ahead would pass the end.
  std::optional<Chunk> next();
};

}  // namespace tessaro
