#pragma once

#include <cstdint>
#include <string_view>

// The fixed numbers and names that the text-to-speech model files, the generation loop and the
// downloader agree on.
namespace tessaro::PocketTtsConstants {

inline constexpr std::int64_t audioSampleRate = 24000;   // Hz, of all synthesized audio
inline constexpr std::int64_t samplesPerFrame = 1920;    // Mimi output per latent frame (80 ms)
inline constexpr std::int64_t latentDim = 32;            // one latent frame; also bos_emb.bin's length
inline constexpr std::int64_t transformerDim = 1024;     // FlowLM output that conditions flow decoding
inline constexpr std::int64_t vocabSize = 4001;          // rows of the text-embedding table: ids 0...4000
inline constexpr std::int64_t embeddingDim = 1024;       // one text embedding, one voice-prompt frame
inline constexpr std::int64_t numLsdSteps = 8;           // integration steps of flow decoding
inline constexpr float temperature = 0.7f;               // default noise temperature of flow decoding
inline constexpr float eosThreshold = -4.0f;             // an end-of-speech logit above this ends speech
inline constexpr std::int64_t shortTextPadFrames = 3;    // frames after end of speech, short chunks
inline constexpr std::int64_t longTextExtraFrames = 1;   // frames after end of speech, other chunks
inline constexpr std::int64_t extraFramesAfterDetection = 2;  // further frames before the loop stops
inline constexpr std::int64_t shortTextWordThreshold = 5;     // fewer words than this: a short chunk
inline constexpr std::int64_t maxTokensPerChunk = 50;    // token budget of one text chunk
inline constexpr std::int64_t kvCacheLayers = 6;         // transformer layers with a key-value cache
inline constexpr std::int64_t kvCacheMaxLen = 512;       // positions held by each key-value cache
inline constexpr std::string_view defaultVoice = "alba";  // voice used when the caller names none
inline constexpr std::int64_t voicePromptLength = 125;   // frames of a built-in voice prompt
inline constexpr std::string_view defaultModelsSubdirectory = "Models";  // under the cache folder

// Sizes the constants files are checked against.
inline constexpr std::int64_t textEmbedTableValues = vocabSize * embeddingDim;      // 4097024
inline constexpr std::int64_t voicePromptValues = voicePromptLength * embeddingDim;  // 128000

}  // namespace tessaro::PocketTtsConstants
