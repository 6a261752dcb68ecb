#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tessaro {

// The numbers the Qwen3 recogniser's parts agree on: front end, model dimensions, special token
// ids and limits; the languages it can be told to transcribe, and their task prompts.
struct Qwen3AsrConfig {
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t numMelBins = 128;
  static constexpr std::int64_t melWindowSize = 100;        // mel frames per audio-encoder call
  static constexpr std::int64_t convDownsampleFactor = 8;   // mel frames per encoder output frame
  static constexpr std::int64_t outputFramesPerWindow = 13; // encoder frames of a full window

  // The compiled models' architecture; published, read by no computation here.
  static constexpr std::int64_t encoderDModel = 896;
  static constexpr std::int64_t encoderOutputDim = 1024;
  static constexpr std::int64_t encoderNumLayers = 18;
  static constexpr std::int64_t encoderNumHeads = 14;
  static constexpr std::int64_t hiddenSize = 1024;  // decoder width, also one token embedding
  static constexpr std::int64_t intermediateSize = 3072;
  static constexpr std::int64_t numDecoderLayers = 28;
  static constexpr std::int64_t numAttentionHeads = 16;
  static constexpr std::int64_t numKVHeads = 8;
  static constexpr std::int64_t headDim = 128;  // also one rotary row
  static constexpr std::int64_t vocabSize = 151936;  // logits per decoder step
  static constexpr double ropeTheta = 1000000;
  static constexpr std::array<std::int64_t, 3> mropeSection = {24, 20, 20};  // not applied by the rotary tables

  static constexpr std::int64_t audioStartTokenId = 151669;
  static constexpr std::int64_t audioEndTokenId = 151670;
  static constexpr std::int64_t audioTokenId = 151676;  // one placeholder per encoder frame
  static constexpr std::int64_t asrTextTokenId = 151704;  // the transcript follows it
  static constexpr std::array<std::int64_t, 2> eosTokenIds = {151645, 151643};
  static constexpr std::int64_t imStartTokenId = 151644;
  static constexpr std::int64_t imEndTokenId = 151645;
  static constexpr std::int64_t systemTokenId = 8948;
  static constexpr std::int64_t userTokenId = 872;
  static constexpr std::int64_t assistantTokenId = 77091;
  static constexpr std::int64_t newlineTokenId = 198;

  static constexpr std::int64_t maxSequenceLength = 4096;  // not enforced
  static constexpr double maxAudioSeconds = 30;            // not enforced: the cache is the limit
  static constexpr std::int64_t maxCacheSeqLen = 512;      // key/value cache positions, rotary table rows

  static constexpr bool isEosToken(std::int64_t token) noexcept {
    return token == eosTokenIds[0] || token == eosTokenIds[1];
  }

  // The 30 languages, in declaration order.
  enum class Language {
    chinese, english, cantonese, arabic, german, french, spanish, portuguese, indonesian, italian,
    korean, russian, thai, vietnamese, japanese, turkish, hindi, malay, dutch, swedish,
    danish, finnish, polish, czech, filipino, persian, greek, hungarian, macedonian, romanian,
  };
  static const std::array<Language, 30>& allLanguages();
  // "zh", "en", "yue", ...
  static std::string_view rawValue(Language language);
  // "Chinese", "English", "Cantonese", ...
  static std::string_view englishName(Language language);
  // The case whose raw value equals `rawValue` exactly (case-sensitive).
  static std::optional<Language> languageFromRawValue(std::string_view rawValue);
  // Lenient: the input fully lower-cased (not trimmed) matched against the raw values, then
  // against the lower-cased English names in declaration order.
  static std::optional<Language> languageFrom(std::string_view text);

  // The task prompt of the system turn: 3246, 56541, 279, 7461, 311, the language's tokens,
  // 1467, 13 (8 tokens; 9 for Cantonese and Macedonian). Built once, shared.
  static const std::vector<std::int32_t>& taskTokens(Language language);
};

}  // namespace tessaro
