#pragma once

#include <cstdint>
#include <vector>

#include "Tessaro/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Tessaro/Diarizer/Sortformer/StreamingUpdateResult.hpp"

namespace tessaro {

// Folds one model step into the streaming state: splits the prediction rows into the chunk's
// confirmed and tentative frames, pushes the chunk's core embeddings into the FIFO, moves the
// oldest FIFO frames into the speaker cache when the FIFO overflows (learning the mean silence
// embedding on the way) and compresses an overflowing cache back to its capacity, keeping per
// speaker the frames that characterise that speaker best.
//
// Immutable after construction; the state is passed for exclusive in-place mutation (the
// diarizer updates under its lock).
class SortformerStateUpdater {
 public:
  explicit SortformerStateUpdater(const SortformerConfig& config);

  // chunk: the chunk's embeddings (left context, core, right context; preEncoderDims per row);
  // preds: the model's probability rows (cache rows, FIFO rows, then the chunk's rows);
  // leftContext, rightContext: the chunk's context sizes in model frames (negative counts as 0).
  // Throws SortformerError: invalidState for a state the update cannot use (a cleaned state
  // without its silence mean, lengths that disagree with the matrices), insufficientChunkLength
  // when the chunk holds fewer rows than its two contexts, insufficientPredsLength when preds is
  // too short. invalidState and too few predictions for the FIFO leave the state untouched; the
  // later refusals leave only the FIFO predictions refreshed from preds.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, const std::vector<float>& chunk,
                                        const std::vector<float>& preds, std::int64_t leftContext,
                                        std::int64_t rightContext) const;

  // 1 / (1 + e^-x) per element, for a host whose model outputs raw scores.
  static std::vector<float> applySigmoid(const std::vector<float>& values);

  const SortformerConfig& config() const noexcept { return config_; }

 private:
  // Folds the silent ones of the first frameCount FIFO frames into the running silence mean.
  void updateSilenceProfile(SortformerStreamingState& state, std::int64_t frameCount) const;
  // Brings an overflowing speaker cache back to spkcacheLen rows.
  void compressSpkcache(SortformerStreamingState& state) const;

  SortformerConfig config_;
};

}  // namespace tessaro
