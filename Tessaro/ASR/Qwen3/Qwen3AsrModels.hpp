#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Tessaro/ASR/Qwen3/EmbeddingWeights.hpp"
#include "Tessaro/Repo.hpp"

namespace tessaro {

// The two published precisions of the Qwen3 model folder.
enum class Qwen3AsrVariant { f32, int8 };

namespace Qwen3AsrVariants {
inline constexpr std::array<Qwen3AsrVariant, 2> allCases = {Qwen3AsrVariant::f32, Qwen3AsrVariant::int8};
std::string_view rawValue(Qwen3AsrVariant variant);  // "f32", "int8"
std::optional<Qwen3AsrVariant> fromRawValue(std::string_view rawValue);  // exact, case-sensitive
Repo repo(Qwen3AsrVariant variant);  // Repo::qwen3Asr, Repo::qwen3AsrInt8
}  // namespace Qwen3AsrVariants

// The loaded Qwen3 model set (audio encoder, stateful decoder, token-embedding table,
// vocabulary) and the static operations that download, check and load a model folder. A set is
// immutable once loaded; copies share the models and the table. Operations block the calling
// thread (any thread); two downloads or compiles into one folder are not coordinated, so callers
// run them one at a time. Logs go to the system log ("Tessaro", "Qwen3AsrModels").
struct Qwen3AsrModels {
  using Vocabulary = std::unordered_map<std::int64_t, std::string>;  // token id -> byte-level piece

  std::shared_ptr<platform::ml::MLModel> audioEncoder;
  std::shared_ptr<platform::ml::MLModel> decoderStateful;
  std::shared_ptr<const EmbeddingWeights> embeddingWeights;
  std::shared_ptr<const Vocabulary> vocabulary;

  static constexpr const char* audioEncoderName = "qwen3_asr_audio_encoder";
  static constexpr const char* decoderName = "qwen3_asr_decoder_stateful";
  static constexpr const char* embeddingsFile = "qwen3_asr_embeddings.bin";
  static constexpr const char* vocabularyFile = "vocab.json";
  // The files a complete folder holds, in the order they are checked.
  static const std::array<std::string, 4>& requiredFiles();

  // Loads the folder: each model from "N.mlmodelc", or compiled once from "N.mlpackage" into the
  // folder; then the table and the vocabulary. Missing pieces are Qwen3AsrError::modelNotFound;
  // model, file and JSON errors propagate. Nothing partial is returned.
  static Qwen3AsrModels load(const std::filesystem::path& folder, platform::ml::MLComputeUnits computeUnits,
                             const EmbeddingWeights::ProcessorCheck& processor = EmbeddingWeights::buildProcessor);
  static Qwen3AsrModels downloadAndLoad(Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& folder,
                                        platform::ml::MLComputeUnits computeUnits,
                                        const EmbeddingWeights::ProcessorCheck& processor = EmbeddingWeights::buildProcessor);
  // Makes sure the variant's files are in `folder` (default: defaultCacheDirectory) and returns
  // it; a complete folder is used without network access unless `force`. A caller's folder is
  // filled through a staging root beside it; `force` then deletes only the model files (and
  // their packages) from it, never the folder or anything else in it; the default folder is
  // deleted whole. Ends by checking the folder: a missing file is modelNotFound naming it.
  static std::filesystem::path download(Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& folder,
                                        bool force, std::stop_token stop = {});
  // <Application Support>/Tessaro/Models/<the variant's folder name> (the temporary folder
  // stands in for Application Support when there is no home); nothing is created.
  static std::filesystem::path defaultCacheDirectory(Qwen3AsrVariant variant);
  // Whether the four required files exist (a package does not stand in for a compiled model).
  static bool modelsExist(const std::filesystem::path& folder);
  // The first required file missing from `folder`, if any.
  static std::optional<std::string> firstMissingFile(const std::filesystem::path& folder);

  // "vocab.json" of the folder as id -> piece. A missing file is modelNotFound("vocab.json");
  // anything but one object of string keys and integer ids is invalidVocabulary; read and JSON
  // syntax errors propagate.
  static std::shared_ptr<const Vocabulary> loadVocabulary(const std::filesystem::path& folder);
  // The same over the file's bytes (the fuzz target's entry).
  static Vocabulary parseVocabulary(std::string_view bytes);
  // Files larger than this are refused before they are read (the real one is a few MiB).
  static constexpr std::uint64_t maxVocabularyBytes = std::uint64_t{64} << 20;
};

}  // namespace tessaro
