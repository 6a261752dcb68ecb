#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/KVCacheState.hpp"

namespace tessaro {
class PocketTtsModelStore;
}

// Text to speech, one request at a time per call and any number of calls at once: the text is
// cut into chunks; for each chunk the voice prompt and the chunk's tokens fill a fresh
// key-value cache, then frame after frame a FlowLM step gives a transformer output and an
// end-of-speech logit, flow decoding a latent and the Mimi decoder 1920 samples at 24 kHz.
// The synthesizer keeps no state between requests; a request finds its model store through the
// binding that withModelStore sets on the calling thread.
namespace tessaro::PocketTtsSynthesizer {

struct SynthesisResult {
  std::vector<std::uint8_t> audio;   // WAV file of `samples` at 24000 Hz, peak-normalised
  std::vector<float> samples;        // 24 kHz mono, after the optional post-processing
  std::int64_t frameCount = 0;       // frames decoded over all chunks
  std::optional<std::int64_t> eosStep;  // the last chunk's end-of-speech step, if it had one
};

// The synthesizer's logger (category "PocketTtsSynthesizer"), made on first use.
const AppLogger& logger();

// The store that withModelStore bound on this thread; processingFailed("PocketTtsSynthesizer
// requires a model store context.") when none is.
PocketTtsModelStore& currentModelStore();

// Binds `store` for the calling thread while it lives and restores the previous binding when it
// goes, by return or by throw. A job started on another thread binds its own.
class ModelStoreBinding {
 public:
  explicit ModelStoreBinding(PocketTtsModelStore& store);
  ~ModelStoreBinding();
  ModelStoreBinding(const ModelStoreBinding&) = delete;
  ModelStoreBinding& operator=(const ModelStoreBinding&) = delete;

 private:
  PocketTtsModelStore* previous_;
};

// Runs `operation` with `store` bound (see ModelStoreBinding) and returns its result.
template <typename Operation>
decltype(auto) withModelStore(PocketTtsModelStore& store, Operation&& operation) {
  const ModelStoreBinding binding(store);
  return std::forward<Operation>(operation)();
}

// Row id of the text-embedding table per id, in order; an id outside 0 ... 4000 is clamped
// into it with a warning.
std::vector<std::vector<float>> embedTokens(std::span<const std::int64_t> ids, const PocketTtsConstantsBundle& constants);

// [32] float32 of the first 32 values; processingFailed when fewer are given.
ArrayRef createBosEmbedding(std::span<const float> values);
// [1, 1, 32] float32 of quiet NaNs (0x7FC00000): the "sequence" of a chunk's first step.
ArrayRef createNaNSequence();
// [1, 1, 32] float32 of the latent.
ArrayRef createSequenceFromLatent(std::span<const float> latent);

// Speech for `text` in the named voice (looked up in the bound store). Without a seed the
// generator is seeded from the system's random source. With `deEss`, the 80 Hz high-pass and a
// -3 dB shelf above 6 kHz run over the samples before the WAV is made.
//
// A chunk's cache holds 512 positions: prompt frames and tokens first, then one per FlowLM
// step. A chunk that leaves no position for a frame fails with processingFailed before its
// pre-fill; one that would step at position 512 ends there with a warning.
//
// Failures: processingFailed without a bound store; modelNotFound for what the store lacks
// (constants first, then after chunking cond_step, flowlm_step, flow_decoder, mimi_decoder, the
// repository folder); the errors of the voice lookup, the Mimi state files and every model
// step, unchanged. No partial result is returned.
SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss);
// The same with the caller's voice data: the store's voices are not consulted.
SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss);

}  // namespace tessaro::PocketTtsSynthesizer
