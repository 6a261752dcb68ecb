/*
 * Turns text into speech samples and a WAV file. Both synthesize overloads go through run, which
 * takes the constants, voice and models, cuts the text and calls synthesizeChunk for each piece in
 * order. A chunk starts with its own key-value cache and NaN sequence, then each step's latent
 * becomes the next step's input. The random generator, Mimi state and sample buffer live in
 * Request and carry on across chunks, so chunks cannot be reordered or run in parallel without
 * changing the result. A ModelStoreBinding must be alive on the calling thread.
 */
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "Tessaro/Shared/AudioWAV.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/MimiState.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/ModelOutputReads.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/TextChunking.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Tessaro/TTS/Shared/AudioPostProcessor.hpp"

namespace tessaro::PocketTtsSynthesizer {
namespace {

namespace constants = PocketTtsConstants;
using Clock = std::chrono::steady_clock;

// The store bound on this thread by withModelStore; each thread, and so each request, has its
// own.
thread_local PocketTtsModelStore* boundStore = nullptr;

std::string seconds(Clock::time_point since) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(Clock::now() - since).count());
  return text;
}

std::uint64_t randomSeed() {
  std::random_device source;
  // Two draws fill the high and low 32 bits of the seed.
  return (std::uint64_t{source()} << 32) | source();
}

// The four models of the request, taken from the store in the order their absence is reported.
struct Models {
  PocketTtsModelStore::Model condStep, flowlmStep, flowDecoder, mimiDecoder;
};

// What one request carries from chunk to chunk.
struct Request {
  // Both references point at objects held by run's locals, which must outlive the request.
  const PocketTtsConstantsBundle& constants;
  const PocketTtsVoiceData& voice;
  float temperature;
  Models models;
  SeededRNG rng;
  MimiState mimi;
  ArrayRef bos;
  std::vector<float> samples;
  std::int64_t frameCount = 0;
};

struct ChunkOutcome {
  // Empty when the frame budget or a full cache ended the chunk before any end of speech was
  // detected.
  std::optional<std::int64_t> eosStep;
};

// Appends one chunk's audio to request.samples. A throw from any step ends the whole request,
// since run does not catch it. `number` counts from 1 and serves only logs and error messages.
ChunkOutcome synthesizeChunk(Request& request, const std::string& chunk, std::size_t number, std::size_t chunkCount) {
  const std::string c = std::to_string(number);
  const NormalizedChunk normalized = normalizeText(chunk);
  logger().info("Chunk " + c + "/" + std::to_string(chunkCount) + ": '" + normalized.text + "'");
  const std::vector<std::int64_t> ids = request.constants.tokenizer.encode(normalized.text);

  // Every conditioning token takes one cache position; the frames need the rest.
  const std::int64_t prefilled = request.voice.promptLength + static_cast<std::int64_t>(ids.size());
  // Refused here, before any model runs for this chunk. With 125 prompt frames and 50 tokens,
  // prefilled is 175 and 337 of the 512 positions remain for steps.
  if (prefilled >= constants::kvCacheMaxLen) {
    throw PocketTTSError::processingFailed("chunk " + c + " needs " + std::to_string(prefilled) +
                                           " key-value cache positions for its voice prompt and text, leaving none of the " +
                                           std::to_string(constants::kvCacheMaxLen) + " for audio");
  }
  const auto embeddings = embedTokens(ids, request.constants);
  const auto t0 = Clock::now();
  KVCacheState kv = prefillKVCache(request.voice, embeddings, *request.models.condStep);
  logger().info("Chunk " + c + " prefill: " + seconds(t0) + "s (" + std::to_string(ids.size()) + " tokens)");

  const std::int64_t maxFrames = estimateMaxFrames(chunk);
  // Decoding goes on for a while after end of speech. If it is detected at step 40 and stopAfter
  // is 5, steps 40 to 44 still yield frames and step 45 breaks.
  const std::int64_t stopAfter = normalized.framesAfterEos + constants::extraFramesAfterDetection;
  ArrayRef sequence = createNaNSequence();
  ChunkOutcome outcome;
  for (std::int64_t step = 0; step < maxFrames; ++step) {
    // Step n takes position prefilled + n: with prefilled at 175, step 336 uses the last position,
    // 511, and step 337 stops here. The frames made so far are kept.
    if (prefilled + step >= constants::kvCacheMaxLen) {
      logger().warning("Chunk " + c + " stops at step " + std::to_string(step) + ": its key-value cache's " +
                       std::to_string(constants::kvCacheMaxLen) + " positions are full");
      break;
    }
    const FlowLMStepResult lm = runFlowLMStep(sequence, request.bos, kv, *request.models.flowlmStep);
    // Only the first crossing counts; a later one must not push the stopping step further out.
    if (!outcome.eosStep && lm.eosLogit > constants::eosThreshold) {
      outcome.eosStep = step;
      logger().info("Chunk " + c + " EOS at step " + std::to_string(step));
    }
    // Tested after the FlowLM step but before decoding, so the stopping step adds no frame and
    // leaves the generator and Mimi state alone.
    if (outcome.eosStep && step >= *outcome.eosStep + stopAfter) break;
    const Latent latent = flowDecode(*lm.transformerOut, constants::numLsdSteps, request.temperature,
                                     *request.models.flowDecoder, request.rng);
    const std::vector<float> frame = runMimiDecoder(latent, request.mimi, *request.models.mimiDecoder);
    request.samples.insert(request.samples.end(), frame.begin(), frame.end());
    ++request.frameCount;
    // Feeds the new latent back as the next step's input, in place of the NaN start.
    sequence = createSequenceFromLatent(latent);
    if (step % 20 == 0) logger().info("Chunk " + c + " step " + std::to_string(step) + "...");
  }
  return outcome;
}

using VoiceLookup = std::function<PocketTtsVoiceData(PocketTtsModelStore&)>;

SynthesisResult run(const std::string& text, const std::string& announcement, const VoiceLookup& lookUpVoice,
                    float temperature, std::optional<std::uint64_t> seed, bool deEss) {
  PocketTtsModelStore& store = currentModelStore();
  logger().info(announcement + text + "'");
  const auto bundle = store.constants();
  const PocketTtsVoiceData voice = lookUpVoice(store);

  const std::vector<std::string> chunks = chunkText(text, bundle->tokenizer, constants::maxTokensPerChunk);
  logger().info("Split into " + std::to_string(chunks.size()) + " chunk(s)");
  // One generator serves all chunks: the request's copy carries on from chunk to chunk instead of
  // restarting from the seed.
  const SeededRNG rng(seed ? *seed : randomSeed());

  // Braced initialisers are evaluated left to right, which fixes the order in which missing models
  // are reported.
  Models models{store.condStep(), store.flowlmStep(), store.flowDecoder(), store.mimiDecoder()};
  const auto repository = store.repoDir();
  Request request{*bundle, voice, temperature, std::move(models), rng, loadMimiInitialState(repository),
                  createBosEmbedding(bundle->bosEmbedding), {}, 0};

  const auto start = Clock::now();
  ChunkOutcome last;
  // `last` is overwritten each time, so the result's eosStep counts from the start of the last
  // chunk, not of the whole text.
  for (std::size_t i = 0; i < chunks.size(); ++i) last = synthesizeChunk(request, chunks[i], i + 1, chunks.size());
  logger().info("Generated " + std::to_string(request.frameCount) + " frames in " + seconds(start) + "s");

  SynthesisResult result;
  result.samples = std::move(request.samples);
  // Works in place and before the WAV is made, so result.samples and result.audio both carry the
  // processing.
  if (deEss) {
    AudioPostProcessor::applyTtsPostProcessing(result.samples, static_cast<float>(constants::audioSampleRate), -3.0f, false);
  }
  result.audio = AudioWAV::data(result.samples, static_cast<double>(constants::audioSampleRate));
  char duration[64];
  std::snprintf(duration, sizeof duration, "%.2f",
                static_cast<double>(result.samples.size()) / static_cast<double>(constants::audioSampleRate));
  logger().info(std::string("Audio duration: ") + duration + "s");
  result.frameCount = request.frameCount;
  result.eosStep = last.eosStep;
  return result;
}

}  // namespace

const AppLogger& logger() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads together.
  static const AppLogger instance("PocketTtsSynthesizer");
  return instance;
}

PocketTtsModelStore& currentModelStore() {
  if (!boundStore) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
  return *boundStore;
}

// The old binding is saved before the body overwrites it, so bindings can nest. They must be
// destroyed in reverse order on the thread that made them, as scoped locals are.
ModelStoreBinding::ModelStoreBinding(PocketTtsModelStore& store) : previous_(boundStore) { boundStore = &store; }

ModelStoreBinding::~ModelStoreBinding() { boundStore = previous_; }

std::vector<std::vector<float>> embedTokens(std::span<const std::int64_t> ids, const PocketTtsConstantsBundle& bundle) {
  constexpr std::int64_t dim = constants::embeddingDim;
  const auto rows = static_cast<std::int64_t>(bundle.textEmbedTable.size()) / dim;
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(ids.size());
  for (std::int64_t id : ids) {
    // An id of -1 becomes 0 and 4001 becomes 4000, so a stray token does not end the request.
    if (id < 0 || id >= constants::vocabSize) {
      logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(constants::vocabSize) +
                       "), clamping");
      id = std::clamp<std::int64_t>(id, 0, constants::vocabSize - 1);
    }
    // The loader checks the table's size; a smaller table here would be a broken bundle.
    if (id >= rows) throw PocketTTSError::processingFailed("text embedding table has no row " + std::to_string(id));
    // The table is flat, with row id starting at id * dim; the check above keeps the whole row
    // inside it.
    const auto first = bundle.textEmbedTable.begin() + id * dim;
    embeddings.emplace_back(first, first + dim);
  }
  return embeddings;
}

ArrayRef createBosEmbedding(std::span<const float> values) {
  // Extra values are cut off, while a short input passes through unchanged and makes floatArray
  // throw, since the shape needs exactly latentDim values.
  return floatArray({constants::latentDim}, values.first(std::min<std::size_t>(values.size(), constants::latentDim)));
}

ArrayRef createNaNSequence() {
  // bit_cast fixes the exact bit pattern, which a NaN produced by arithmetic would not guarantee.
  const std::vector<float> nan(constants::latentDim, std::bit_cast<float>(std::uint32_t{0x7FC00000}));
  return floatArray({1, 1, constants::latentDim}, nan);
}

ArrayRef createSequenceFromLatent(std::span<const float> latent) {
  return floatArray({1, 1, constants::latentDim}, latent.first(std::min<std::size_t>(latent.size(), constants::latentDim)));
}

SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss) {
  return run(text, "PocketTTS synthesizing: '", [&](PocketTtsModelStore& store) { return store.voiceData(voice); },
             temperature, seed, deEss);
}

SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss) {
  // The lambda returns a copy of the caller's data, which run then keeps for the whole request.
  return run(text, "PocketTTS synthesizing with custom voice: '", [&](PocketTtsModelStore&) { return voiceData; },
             temperature, seed, deEss);
}

}  // namespace tessaro::PocketTtsSynthesizer
