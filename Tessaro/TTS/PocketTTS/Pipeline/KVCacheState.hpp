#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"

// The language-model side of synthesis: cond_step and flowlm_step keep their attention memory
// outside the model, in six per-layer key-value caches that the program passes into every
// prediction and replaces by the tensors the prediction returns (never copied).
namespace tessaro::PocketTtsSynthesizer {

using ArrayRef = std::shared_ptr<platform::ml::MLMultiArray>;

// One cache and one write position per transformer layer (entry i belongs to layer i); each
// cache is [2, 1, 512, 16, 64] float32 (4 MiB), each position [1] float32. Lives for one text
// chunk.
//
// `spare` holds the caches a step replaced. The next step has the model write its new caches
// into them (when nothing else holds them and their shape is what the model returned), so a
// chunk's steps reuse two sets of cache memory instead of taking 24 MiB of fresh memory each.
struct KVCacheState {
  std::vector<ArrayRef> caches;
  std::vector<ArrayRef> positions;
  std::vector<ArrayRef> spare;
};

// The generated output names of the two models, row i for layer i.
struct LayerOutputNames {
  std::array<const char*, 6> cacheKeys;
  std::array<const char*, 6> positionKeys;
};
extern const LayerOutputNames CondStepKeys;
extern const LayerOutputNames FlowLMStepKeys;

// Six zero-filled caches and positions 0.0. Throws the platform's error when an array cannot
// be made.
KVCacheState emptyKVCacheState();

// A [1, 1, dim] float32 array of source[offset, offset + dim); processingFailed when the range
// lies outside the source.
ArrayRef createConditioningToken(std::span<const float> source, std::int64_t offset, std::int64_t dim);

// One cond_step prediction ("conditioning", "cache0".."cache5", "position0".."position5") that
// replaces all twelve tensors of `state`, layer by layer. A missing output fails with
// processingFailed("Missing cond_step cache output: " + name) (or "position output").
void runCondStep(const ArrayRef& conditioning, KVCacheState& state, const platform::ml::MLModel& model);

// A fresh state after the voice prompt's frames and then the text embeddings have gone through
// cond_step one token at a time; logs "KV cache prefilled to position N" (layer 0's position).
// Voice data with fewer than promptLength x 1024 values, or a text embedding of another length
// than 1024, is refused with processingFailed before any prediction.
KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const platform::ml::MLModel& model);

struct FlowLMStepResult {
  ArrayRef transformerOut;  // output "input", unchanged
  float eosLogit;           // element 0 of "var_2582"
};

// One flowlm_step prediction on `sequence` and `bosEmb` that replaces all twelve tensors of
// `state`. Missing outputs fail with "Missing flowlm_step transformer output", "Missing
// flowlm_step EOS logit" (also for an empty logit), or the cache and position messages.
FlowLMStepResult runFlowLMStep(const ArrayRef& sequence, const ArrayRef& bosEmb, KVCacheState& state,
                               const platform::ml::MLModel& model);

}  // namespace tessaro::PocketTtsSynthesizer
