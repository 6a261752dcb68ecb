#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "Tessaro/ASR/Qwen3/EmbeddingWeights.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrModels.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3RoPE.hpp"
#include "Tessaro/ASR/Qwen3/WhisperMelSpectrogram.hpp"

namespace tessaro {

// The batch Qwen3 recogniser: log-mel spectrogram; the audio encoder over 100-frame windows; a
// chat prompt with one placeholder per encoder frame; token embeddings with the frames spliced
// in at the placeholders; one prefill call of the stateful decoder, then greedy decoding one
// token at a time until an end token or the cache's capacity; byte-level detokenisation.
//
// Serialised: operations run one at a time (one mutex held for a whole transcription, since the
// front end's scratch and the decoder state belong to it). loadModels loads without the lock
// and swaps the new set in under it, so a transcription running meanwhile keeps the previous set.
// Logs go to the system log ("Tessaro", "Qwen3AsrManager").
class Qwen3AsrManager {
 public:
  // `processor` is handed to every model set this manager loads (see EmbeddingWeights).
  explicit Qwen3AsrManager(EmbeddingWeights::ProcessorCheck processor = EmbeddingWeights::buildProcessor);

  // Loads the folder's model set (Qwen3AsrModels::load); on success it replaces the current
  // set, on failure the error propagates and the current set stays.
  void loadModels(const std::filesystem::path& folder, platform::ml::MLComputeUnits computeUnits);
  bool isLoaded() const;

  // 16 kHz mono samples to text. `language` is a code or English name in any letter case;
  // an unknown one is logged and the prompt goes without a task prompt. `maxNewTokens` bounds
  // the generated tokens (the prefill's included) and must be at least 1.
  std::string transcribe(const std::vector<float>& audioSamples, const std::optional<std::string>& language,
                         std::int64_t maxNewTokens);
  std::string transcribe(const std::vector<float>& audioSamples, Qwen3AsrConfig::Language language,
                         std::int64_t maxNewTokens);
  // From a ready spectrogram: 128 rows (band 0 first) of the first row's length; missing rows
  // and values past a short row read as zeros.
  std::string transcribe(const std::vector<std::vector<float>>& melSpectrogram,
                         const std::optional<std::string>& language, std::int64_t maxNewTokens);

  // The prompt for `numAudioFrames` frames: system turn (with the language's task prompt when
  // there is one), user turn holding the audio span, and the opened assistant turn.
  static std::vector<std::int32_t> buildPromptTokens(std::int64_t numAudioFrames,
                                                     std::optional<Qwen3AsrConfig::Language> language);
  // Ids to text: only what follows the first 151704 when present; pieces joined and read back
  // as bytes through bpeUnicodeToByte; the bytes decoded as UTF-8 leniently (an incomplete
  // trailing character is dropped, any other invalid byte becomes U+FFFD); trimmed.
  static std::string decodeTokens(const std::vector<std::int32_t>& ids, const Qwen3AsrModels::Vocabulary& vocabulary);
  // The inverse of GPT-2's byte-level symbol table: 256 scalars, one per byte.
  static const std::unordered_map<std::uint32_t, std::uint8_t>& bpeUnicodeToByte();
  // The index of the largest of `count` values, the lowest on a tie (the next token of a step);
  // NaN never wins, and all NaN gives 0.
  static std::int64_t argmax(const float* values, std::int64_t count);
  // argmax at one vector width, 4 lanes (128-bit vectors), 8 (AVX2) or 16 (AVX-512), or null
  // when this processor (or this build) cannot run it: argmax runs the widest, and tests reach
  // every width through here.
  using ArgmaxKernel = std::int64_t (*)(const float* values, std::int64_t count);
  static ArgmaxKernel argmaxWithLanes(int lanes) noexcept;
  // The kernel argmax runs, chosen once. The widths' answers are the same by design, so tests
  // tell which width argmax runs by this.
  static ArgmaxKernel argmaxKernel() noexcept;
  // UTF-8 with an incomplete trailing sequence removed and other malformed bytes replaced.
  static std::string decodeUtf8Leniently(std::string_view bytes);

 private:
  std::string transcribeLocked(const std::vector<std::vector<float>>& melSpectrogram,
                               const std::optional<std::string>& language, std::int64_t maxNewTokens);

  EmbeddingWeights::ProcessorCheck processor_;
  mutable std::mutex mutex_;  // one operation at a time; guards everything below
  std::optional<Qwen3AsrModels> models_;
  Qwen3RoPE rope_;
  WhisperMelSpectrogram melExtractor_;
};

}  // namespace tessaro
