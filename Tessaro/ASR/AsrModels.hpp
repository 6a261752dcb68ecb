#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Platform/Runtime/Error.hpp"
#include "Tessaro/ASR/ANEOptimizer.hpp"
#include "Tessaro/Repo.hpp"

namespace tessaro {

// The transducer model versions, with their raw values.
enum class AsrModelVersion : int { v2 = 0, v3 = 1, ostrelLite = 2, ostrelLiteJa = 3 };

namespace AsrModelVersions {
inline constexpr std::array<AsrModelVersion, 4> allCases = {AsrModelVersion::v2, AsrModelVersion::v3,
                                                            AsrModelVersion::ostrelLite, AsrModelVersion::ostrelLiteJa};
// The case of a raw value 0...3; none otherwise.
std::optional<AsrModelVersion> fromRawValue(int rawValue);
// The model repository of the version.
Repo repo(AsrModelVersion version);
}  // namespace AsrModelVersions

enum class AsrModelsErrorCase { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

class AsrModelsError : public platform::CaseError<AsrModelsErrorCase> {
 public:
  // "ASR model '" + name + "' not found at: " + path
  static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& path);
  // "Failed to download ASR models: " + message
  static AsrModelsError downloadFailed(const std::string& message);
  // "Failed to load ASR models: " + message
  static AsrModelsError loadingFailed(const std::string& message);
  // "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading."
  static AsrModelsError modelCompilationFailed(const std::string& message);

  const std::string& message() const noexcept { return message_; }
  std::string errorDescription() const { return what(); }

 private:
  AsrModelsError(AsrModelsErrorCase kind, const std::string& description, std::string message)
      : CaseError(kind, description), message_(std::move(message)) {}
  std::string message_;
};

// One loaded transducer model set (preprocessor, encoder, prediction network, joint network and
// the token vocabulary) and the static operations that find, download, check and load model
// sets in the package's model cache. Operations block the calling thread (any thread) and keep
// no state between calls; the models are shared by every copy of a set.
struct AsrModels {
  std::shared_ptr<platform::ml::MLModel> encoder;
  std::shared_ptr<platform::ml::MLModel> preprocessor;
  std::shared_ptr<platform::ml::MLModel> decoder;
  std::shared_ptr<platform::ml::MLModel> joint;
  platform::ml::MLModelConfiguration configuration;  // what encoder, decoder and joint were loaded with
  std::map<std::int64_t, std::string> vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;

  // The front end is always the separate preprocessor followed by the encoder.
  bool usesSplitFrontend() const noexcept { return true; }
  static const std::set<std::string>& requiredModelNames();

  // The models of `version` from its folder: the last component of `folder` is replaced by the
  // version's folder name (its sibling of that name is used). Missing files are downloaded
  // through the model store, which also repairs a broken cache once. Throws the store's errors,
  // AsrModelsError::loadingFailed or modelNotFound; never returns a partial set.
  static AsrModels load(const std::filesystem::path& folder,
                        const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
                        AsrModelVersion version = AsrModelVersion::v3);
  static AsrModels loadFromCache(const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
                                 AsrModelVersion version = AsrModelVersion::v3);
  // Makes sure the version's files are in `folder` (default: its cache folder) and compiled;
  // returns the folder. With `force`, whatever is there is removed first.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                        bool force = false, AsrModelVersion version = AsrModelVersion::v3);
  static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                   const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3);
  static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                        const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt);
  static AsrModels loadWithANEOptimization(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                           bool enableFP16 = true);

  // <Application Support>/Tessaro/Models/<the version's folder name>; nothing is created.
  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version = AsrModelVersion::v3);
  // Whether the four model names and "parakeet_vocab.json" exist in the version's folder.
  static bool modelsExist(const std::filesystem::path& folder, AsrModelVersion version);
  // The same with the version read from the folder's path (v3 when none can be read).
  static bool modelsExist(const std::filesystem::path& folder);
  // Meaningful only on arm64; this build throws ASRError::unsupportedPlatform at once.
  static bool isModelValid(AsrModelVersion version);

  static platform::ml::MLModelConfiguration defaultConfiguration();
  // cpuOnly when the environment has a variable "CI" (any value), else the kind's units.
  static platform::ml::MLModelConfiguration optimizedConfiguration(ANEOptimizer::ModelType modelType, bool enableFP16);
  // Options with no output backings: every prediction allocates its own outputs.
  static platform::ml::MLPredictionOptions optimizedPredictionOptions();

  // "parakeet_vocab.json" of the version's folder. A missing file is modelNotFound; an
  // unreadable, malformed or wrongly shaped one is loadingFailed("Vocabulary parsing failed").
  static std::map<std::int64_t, std::string> loadVocabulary(const std::filesystem::path& folder,
                                                            AsrModelVersion version);
  // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
  static std::string describeComputeUnits(platform::ml::MLComputeUnits units);
  // The version's folder for a folder argument: its parent plus the version's folder name.
  static std::filesystem::path repoPath(const std::filesystem::path& folder, AsrModelVersion version);
  // The first version whose folder name occurs in the lower-cased path ("ostrel-lite-ja" wins).
  static std::optional<AsrModelVersion> inferredVersion(const std::filesystem::path& folder);
};

}  // namespace tessaro
