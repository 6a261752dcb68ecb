/*
 * Runs the two language-model networks one token at a time while their attention memory travels
 * through KVCacheState. prefillKVCache starts from an empty state and sends the voice prompt and
 * then the text through runCondStep; runFlowLMStep then continues from that same state. Both steps
 * follow one path: gather the inputs, offer spare arrays for the outputs, predict, and take the
 * returned tensors over. Each step builds on the state the last one left, so steps on one state
 * must run one after another. A step that throws may leave the state half replaced.
 */
#include "Tessaro/TTS/PocketTTS/Pipeline/KVCacheState.hpp"

#include <map>
#include <utility>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/ModelOutputReads.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace tessaro::PocketTtsSynthesizer {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// A cache name cannot be derived from its layer number: layers 0 to 4 use 1, 3, 5, 7 and 9, and
// layer 5 has no number at all. The rows must stay in layer order, because entry i is stored as
// layer i and goes back in as "cache" + i.
const LayerOutputNames CondStepKeys = {
    {"new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2", "new_cache_5_internal_tensor_assign_2",
     "new_cache_7_internal_tensor_assign_2", "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"},
    {"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"}};

// The cache names equal those of CondStepKeys but all six position names differ, so each table
// works only with its own model.
const LayerOutputNames FlowLMStepKeys = {
    {"new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2", "new_cache_5_internal_tensor_assign_2",
     "new_cache_7_internal_tensor_assign_2", "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"},
    {"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"}};

namespace {

constexpr std::int64_t dim = PocketTtsConstants::embeddingDim;
const platform::ml::Shape cacheShape = {2, 1, PocketTtsConstants::kvCacheMaxLen, 16, 64};

using Features = std::map<std::string, platform::ml::MLFeatureValue>;

// The twelve cache and position inputs of a step, after the step's own inputs.
void addCacheInputs(Features& features, const KVCacheState& state) {
  for (std::size_t i = 0; i < state.caches.size(); ++i) {
    features.emplace("cache" + std::to_string(i), platform::ml::MLFeatureValue(state.caches[i]));
    features.emplace("position" + std::to_string(i), platform::ml::MLFeatureValue(state.positions[i]));
  }
}

// Takes the new caches and positions over layer by layer, failing at the first missing one;
// the replaced caches become the spares.
void takeCacheOutputs(const platform::ml::MLFeatureProvider& result, const LayerOutputNames& names,
                      const std::string& modelName, KVCacheState& state) {
  // Before the first step there are no spares; this makes one slot per layer for the exchange
  // below.
  state.spare.resize(state.caches.size());
  for (std::size_t i = 0; i < state.caches.size(); ++i) {
    const std::string cacheName = names.cacheKeys[i];
    const std::string positionName = names.positionKeys[i];
    // The new cache is fetched before anything of this layer changes. A throw in a later layer
    // still leaves the earlier ones advanced, so a state must not be used for another step after a
    // failure.
    auto cache = requireOutput(result, cacheName, "Missing " + modelName + " cache output: " + cacheName);
    // The two sets swap roles: if a step reads A and returns B, A becomes the spare; the next step
    // can write into A while it reads B, and B becomes the spare in turn.
    state.spare[i] = std::exchange(state.caches[i], std::move(cache));
    state.positions[i] = requireOutput(result, positionName, "Missing " + modelName + " position output: " + positionName);
  }
}

// Spare caches the model may write its new caches into: only arrays no one else holds, shaped
// as the caches the model returned last.
platform::ml::MLPredictionOptions reuseSpares(const KVCacheState& state, const LayerOutputNames& names) {
  platform::ml::MLPredictionOptions options;
  for (std::size_t i = 0; i < state.spare.size() && i < state.caches.size(); ++i) {
    // Held by reference on purpose: a copied pointer would raise use_count to 2 and the test below
    // would turn every spare down.
    const ArrayRef& spare = state.spare[i];
    // A spare that is also the current cache would be overwritten while the model reads it, and
    // one held elsewhere would change under its other owner. The shape test matters after the
    // first step, when the spare is an array from emptyKVCacheState and the model may have
    // returned another shape.
    if (spare && spare.use_count() == 1 && spare != state.caches[i] && spare->shape() == state.caches[i]->shape()) {
      options.outputBackings.emplace(names.cacheKeys[i], spare);
    }
  }
  return options;
}

std::shared_ptr<platform::ml::MLFeatureProvider> predict(const platform::ml::MLModel& model, Features features,
                                                         const platform::ml::MLPredictionOptions& options) {
  return model.prediction(platform::ml::MLDictionaryFeatureProvider(std::move(features)), options);
}

std::string positionText(const MLMultiArray& position) {
  if (position.count() < 1) return "unknown";
  const double value = position.value(std::int64_t{0});
  // Truncation toward zero; a value no integer can hold is shown as it is.
  if (!(value > -9.2e18 && value < 9.2e18)) return std::to_string(value);
  // NaN never gets here, since it fails both comparisons above and is returned as text; casting it
  // would be undefined. A position of 130.0 prints as "130".
  return std::to_string(static_cast<std::int64_t>(value));
}

}  // namespace

KVCacheState emptyKVCacheState() {
  KVCacheState state;
  // The name tables have six rows and takeCacheOutputs indexes them by the number of caches, so
  // the layer count must not exceed six.
  for (std::int64_t layer = 0; layer < PocketTtsConstants::kvCacheLayers; ++layer) {
    // make() hands out zero-filled memory: the whole storage reads 0.
    state.caches.push_back(MLMultiArray::make(cacheShape, MLMultiArrayDataType::float32));
    state.positions.push_back(MLMultiArray::make({1}, MLMultiArrayDataType::float32));
  }
  return state;
}

ArrayRef createConditioningToken(std::span<const float> source, std::int64_t offset, std::int64_t length) {
  // The length is compared with what remains after the offset, which avoids an overflowing sum.
  // With 3072 values, offset 2048 leaves 1024 and a length of 1024 passes; offset 2049 leaves 1023
  // and fails.
  if (offset < 0 || length < 0 || static_cast<std::uint64_t>(offset) > source.size() ||
      static_cast<std::uint64_t>(length) > source.size() - static_cast<std::uint64_t>(offset)) {
    throw PocketTTSError::processingFailed("conditioning token at " + std::to_string(offset) + " of " + std::to_string(length) +
                                           " values lies outside its " + std::to_string(source.size()) + " values");
  }
  return floatArray({1, 1, length}, source.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
}

void runCondStep(const ArrayRef& conditioning, KVCacheState& state, const platform::ml::MLModel& model) {
  Features features;
  features.emplace("conditioning", platform::ml::MLFeatureValue(conditioning));
  addCacheInputs(features, state);
  // The options from reuseSpares are a temporary that dies with this statement. Keeping them in
  // the state would hold extra references to the spares and stop their reuse in later steps.
  const auto result = predict(model, std::move(features), reuseSpares(state, CondStepKeys));
  takeCacheOutputs(*result, CondStepKeys, "cond_step", state);
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const platform::ml::MLModel& model) {
  const std::span<const float> prompt = voiceData.audioPrompt;
  // Dividing the size avoids overflow in promptLength x dim. 128000 values hold exactly 125
  // frames; 127999 divide down to 124, so a prompt of 125 is refused.
  if (voiceData.promptLength < 0 || static_cast<std::uint64_t>(voiceData.promptLength) > prompt.size() / dim) {
    throw PocketTTSError::processingFailed("voice prompt of " + std::to_string(prompt.size()) + " values cannot hold " +
                                           std::to_string(voiceData.promptLength) + " frames of " + std::to_string(dim));
  }
  for (const auto& embedding : textEmbeddings) {
    if (static_cast<std::int64_t>(embedding.size()) != dim) {
      throw PocketTTSError::processingFailed("text embedding of " + std::to_string(embedding.size()) + " values, not " +
                                             std::to_string(dim));
    }
  }
  KVCacheState state = emptyKVCacheState();
  // Order matters here, because each prediction receives the caches the previous one returned: the
  // voice frames must be in place before the text. 125 frames and 20 embeddings take 145
  // predictions.
  for (std::int64_t frame = 0; frame < voiceData.promptLength; ++frame) {
    runCondStep(createConditioningToken(prompt, frame * dim, dim), state, model);
  }
  for (const auto& embedding : textEmbeddings) runCondStep(createConditioningToken(embedding, 0, dim), state, model);
  logger().info("KV cache prefilled to position " + positionText(*state.positions[0]));
  return state;
}

FlowLMStepResult runFlowLMStep(const ArrayRef& sequence, const ArrayRef& bosEmb, KVCacheState& state,
                               const platform::ml::MLModel& model) {
  Features features;
  features.emplace("sequence", platform::ml::MLFeatureValue(sequence));
  features.emplace("bos_emb", platform::ml::MLFeatureValue(bosEmb));
  addCacheInputs(features, state);
  const auto result = predict(model, std::move(features), reuseSpares(state, FlowLMStepKeys));
  FlowLMStepResult step;
  step.transformerOut = requireOutput(*result, "input", "Missing flowlm_step transformer output");
  const auto logit = requireOutput(*result, "var_2582", "Missing flowlm_step EOS logit");
  if (logit->count() < 1) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
  step.eosLogit = static_cast<float>(logit->value(std::int64_t{0}));
  // The state is taken over last, so a missing transformer output or logit throws while the caches
  // and positions are still those from before the step.
  takeCacheOutputs(*result, FlowLMStepKeys, "flowlm_step", state);
  return step;
}

}  // namespace tessaro::PocketTtsSynthesizer
