#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Tessaro/Diarizer/Sortformer/SortformerConfig.hpp"

namespace tessaro {

// The streaming memory handed to the Sortformer model with every chunk: the speaker cache and
// the FIFO of recent frame embeddings (flat, frame-major, preEncoderDims values per row) with
// their speaker probabilities (numSpeakers per row), and the running mean of silent frames.
// A plain value; only the state updater changes it.
struct SortformerStreamingState {
  std::vector<float> spkcache;                    // spkcacheLength rows
  std::int64_t spkcacheLength = 0;
  std::optional<std::vector<float>> spkcachePreds;  // absent until the cache is first compressed
  std::vector<float> fifo;                        // fifoLength rows, oldest first
  std::int64_t fifoLength = 0;
  std::optional<std::vector<float>> fifoPreds;    // absent until frames first enter the FIFO
  std::vector<float> meanSilenceEmbedding;        // preEncoderDims values (none after cleanup)
  std::int64_t silenceFrameCount = 0;             // silent frames folded into the mean

  // Empty matrices; nothing reserved, no silence mean (the state cleanup() leaves).
  SortformerStreamingState() = default;
  // Empty matrices with capacity reserved for a full cache plus one update period and a full
  // FIFO plus one chunk, so appends in the steady state never reallocate; mean of zeros.
  explicit SortformerStreamingState(const SortformerConfig& config);

  // Drops every row, both prediction arrays and the silence mean (left empty, not zeroed), and
  // releases the memory. A cleaned state is refused by the updater until replaced.
  void cleanup();

  bool operator==(const SortformerStreamingState&) const = default;
};

}  // namespace tessaro
