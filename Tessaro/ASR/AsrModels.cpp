/*
 * Finds, downloads and loads the four models and the vocabulary that make up a recognition set,
 * for several model versions. The folder a caller passes is a starting point: repoPath() swaps its
 * last part for the version's own folder name, and loading, checking and vocabulary reading go
 * through that. The models come from DownloadUtils, which is given the directory above the version
 * folder and fetches what is missing, so even load() may start a download. The shorter entry
 * points settle the folder, version or configuration and then end in load().
 */
#include "Tessaro/ASR/AsrModels.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "Platform/Runtime/Folders.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/VocabularyFile.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelNames.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/PathChecks.hpp"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;

namespace {

// A function-local static is built on first use, so logging does not depend on the order in which
// static objects are initialised.
const AppLogger& logger() {
  static const AppLogger instance("AsrModels");
  return instance;
}

std::string folderName(AsrModelVersion version) { return AsrModelVersions::repo(version).folderName(); }


// Pairs a file with its compute units, because one loadModels() call takes a single setting for
// all the files it is given.
struct ModelSpec {
  std::string fileName;
  MLComputeUnits computeUnits;
};

// Loads one model through the model store, which downloads the repository when a required
// file is missing and repairs a broken cache once.
std::shared_ptr<platform::ml::MLModel> loadOne(AsrModelVersion version, const fs::path& directory, const ModelSpec& spec) {
  auto loaded = DownloadUtils::loadModels(AsrModelVersions::repo(version), {spec.fileName}, directory, spec.computeUnits);
  // A file absent from the returned map becomes a null pointer, which load() checks for; errors
  // thrown by the store pass through.
  const auto found = loaded.find(spec.fileName);
  return found == loaded.end() ? nullptr : found->second;
}

}  // namespace

std::optional<AsrModelVersion> AsrModelVersions::fromRawValue(int rawValue) {
  // The range test must precede the cast, which would otherwise yield a value that is no declared
  // version. 3 is accepted, while -1 and 4 give nullopt; a further version needs the bound raised.
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<AsrModelVersion>(rawValue);
}

Repo AsrModelVersions::repo(AsrModelVersion version) {
  // There is no default label, so a compiler can warn when a new version lacks its case. The
  // return after the switch covers values outside the enumeration.
  switch (version) {
    case AsrModelVersion::v2: return Repo::parakeetV2;
    case AsrModelVersion::v3: return Repo::parakeet;
    case AsrModelVersion::ostrelLite: return Repo::ostrelLite;
    case AsrModelVersion::ostrelLiteJa: return Repo::ostrelLiteJa;
  }
  return Repo::parakeet;
}

// The last member repeats the bare name beside the full sentence, which spares a caller from
// parsing the text.
AsrModelsError AsrModelsError::modelNotFound(const std::string& name, const fs::path& path) {
  return {AsrModelsErrorCase::modelNotFound, "ASR model '" + name + "' not found at: " + path.string(), name};
}

AsrModelsError AsrModelsError::downloadFailed(const std::string& message) {
  return {AsrModelsErrorCase::downloadFailed, "Failed to download ASR models: " + message, message};
}

AsrModelsError AsrModelsError::loadingFailed(const std::string& message) {
  return {AsrModelsErrorCase::loadingFailed, "Failed to load ASR models: " + message, message};
}

AsrModelsError AsrModelsError::modelCompilationFailed(const std::string& message) {
  return {AsrModelsErrorCase::modelCompilationFailed,
          "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.", message};
}

const std::set<std::string>& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

AsrModels AsrModels::load(const fs::path& folder, const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version) {
  logger().info("Loading ASR models from: " + folder.string());
  // The encoder, decoder and joint are loaded with its compute units; the whole configuration is
  // kept in the returned set.
  const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
  const fs::path directory = repoPath(folder, version).parent_path();

  AsrModels models;
  // The preprocessor stays on the CPU whatever the configuration says, so it cannot share a load
  // call with the encoder.
  const ModelSpec frontEnd[] = {{std::string(ModelNames::ASR::preprocessorFile), MLComputeUnits::cpuOnly},
                                {std::string(ModelNames::ASR::encoderFile), config.computeUnits}};
  for (const auto& spec : frontEnd) {
    auto model = loadOne(version, directory, spec);
    // A missing model does not stop the loop; the check after it reports either gap with one
    // error.
    if (!model) continue;
    (spec.fileName == ModelNames::ASR::preprocessorFile ? models.preprocessor : models.encoder) = model;
    logger().info("Loaded " + spec.fileName + " with compute units: " + describeComputeUnits(spec.computeUnits));
  }
  if (!models.preprocessor || !models.encoder) {
    throw AsrModelsError::loadingFailed("Failed to load preprocessor or encoder model");
  }

  const std::string decoderFile(ModelNames::ASR::decoderFile);
  const std::string jointFile(ModelNames::ASR::jointFile);
  auto loaded = DownloadUtils::loadModels(AsrModelVersions::repo(version), {decoderFile, jointFile}, directory,
                                          config.computeUnits);
  // Tested before at(), which would throw std::out_of_range in place of an AsrModelsError.
  if (!loaded.count(decoderFile) || !loaded.count(jointFile)) {
    throw AsrModelsError::loadingFailed("Failed to load decoder or joint model");
  }
  models.decoder = loaded.at(decoderFile);
  models.joint = loaded.at(jointFile);
  // Read after the models, since their loads may have just downloaded the repository that the
  // vocabulary file belongs to.
  models.vocabulary = loadVocabulary(folder, version);
  models.configuration = config;
  models.version = version;
  logger().info("Successfully loaded all ASR models with optimized compute units");
  return models;
}

// Not limited to what is on disk: load() goes through the model store, which downloads when a
// required file is missing.
AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version) {
  return load(defaultCacheDirectory(version), configuration, version);
}

// Returns the folder as it was passed, not the version folder; load() derives that again through
// repoPath().
fs::path AsrModels::download(const std::optional<fs::path>& folder, bool force, AsrModelVersion version) {
  const fs::path target = folder.value_or(defaultCacheDirectory(version));
  logger().info("Downloading ASR models to: " + target.string());
  if (force) {
    if (pathExists(target)) fs::remove_all(target);  // a failed removal ends the download with its error
  } else if (modelsExist(target, version)) {
    logger().info("ASR models already present at: " + target.string());
    return target;
  }
  // Each load makes the store fetch and compile what is missing; the models are dropped.
  const fs::path directory = repoPath(target, version).parent_path();
  const MLComputeUnits units = defaultConfiguration().computeUnits;
  // The same pairing of files and units that load() uses with the default configuration.
  const ModelSpec specs[] = {{std::string(ModelNames::ASR::preprocessorFile), MLComputeUnits::cpuOnly},
                             {std::string(ModelNames::ASR::encoderFile), units},
                             {std::string(ModelNames::ASR::decoderFile), units},
                             {std::string(ModelNames::ASR::jointFile), units}};
  for (const auto& spec : specs) loadOne(version, directory, spec);
  logger().info("Successfully downloaded ASR models");
  return target;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& folder,
                                     const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version) {
  // With `force` false a complete set is not fetched again. load() still has to load the models
  // itself, because download() keeps none of them.
  return load(download(folder, false, version), configuration, version);
}

// Adds no retry of its own: recovery rests on the store's repair of a broken cache. As the version
// is fixed, repoPath() leads to the v3 folder beside whichever folder is given.
AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& folder,
                                          const std::optional<MLModelConfiguration>& configuration) {
  return load(folder.value_or(defaultCacheDirectory()), configuration, AsrModelVersion::v3);
}

AsrModels AsrModels::loadWithANEOptimization(const std::optional<fs::path>& folder, bool enableFP16) {
  const fs::path target = folder.value_or(defaultCacheDirectory());
  logger().info("Loading ASR models with ANE optimization from: " + target.string());
  // The switch travels as permission of low-precision accumulation, as the optimized
  // configuration carries it; the encoder's kind decides the compute units (the same for all).
  return load(target, optimizedConfiguration(ANEOptimizer::ModelType::encoder, enableFP16), AsrModelVersion::v3);
}

// The last part is the version's folder name, so repoPath() maps this directory to itself. Without
// an application support folder the cache goes to the temporary one, where the system may clear
// it.
fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  const fs::path support = platform::folders::applicationSupport().value_or(platform::folders::temporary());
  return support / "Tessaro" / "Models" / folderName(version);
}

// Tests presence only, not content. The model names are the same for every version, while the
// vocabulary's name depends on the repository.
bool AsrModels::modelsExist(const fs::path& folder, AsrModelVersion version) {
  const fs::path versionFolder = repoPath(folder, version);
  const auto& names = requiredModelNames();
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) { return pathExists(versionFolder / name); }) &&
         pathExists(versionFolder / ModelNames::ASR::vocabulary(AsrModelVersions::repo(version)));
}

bool AsrModels::modelsExist(const fs::path& folder) {
  // A path that names no known version is treated as v3.
  return modelsExist(folder, inferredVersion(folder).value_or(AsrModelVersion::v3));
}

bool AsrModels::isModelValid([[maybe_unused]] AsrModelVersion version) {
#if defined(__aarch64__) || defined(__arm64__)
  // A set counts as valid when its files are all in the version's cache folder.
  return modelsExist(defaultCacheDirectory(version), version);
#else
  // Other processors get an exception and not `false`, so a caller has to handle the error as well
  // as the result.
  throw ASRError::unsupportedPlatform("Parakeet models require Apple Silicon");
#endif
}

MLModelConfiguration AsrModels::defaultConfiguration() {
  MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

MLModelConfiguration AsrModels::optimizedConfiguration(ANEOptimizer::ModelType modelType, bool enableFP16) {
  MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
  configuration.computeUnits = ANEOptimizer::optimalComputeUnits(modelType);
  // Comes last so that it overrides the optimizer's choice. Presence alone counts: CI set to 0 or
  // to an empty value also selects the CPU.
  if (std::getenv("CI") != nullptr) configuration.computeUnits = MLComputeUnits::cpuOnly;
  return configuration;
}

platform::ml::MLPredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

std::map<std::int64_t, std::string> AsrModels::loadVocabulary(const fs::path& folder, AsrModelVersion version) {
  const fs::path file = repoPath(folder, version) / ModelNames::ASR::vocabulary(AsrModelVersions::repo(version));
  // Checked separately so that a missing file is reported as modelNotFound, with its name and
  // path, and an unreadable one as loadingFailed.
  if (!pathExists(file)) {
    logger().warning("Vocabulary file not found at " + file.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(ModelNames::ASR::vocabulary(AsrModelVersions::repo(version)), file);
  }
  try {
    auto vocabulary = VocabularyFile::read(file);
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
  } catch (const VocabularyFile::VocabularyFileError& error) {
    logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " + error.what());
    // The parser's detail goes to the log only, while the caller gets a fixed message. Other
    // exception types pass through unchanged.
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
}

std::string AsrModels::describeComputeUnits(MLComputeUnits units) {
  const auto name = platform::ml::computeUnitsName(units);
  // A value without a name keeps its number in the text, for example unknown(7).
  return name == "unknown" ? "unknown(" + std::to_string(static_cast<int>(units)) + ")" : std::string(name);
}

fs::path AsrModels::repoPath(const fs::path& folder, AsrModelVersion version) {
  // A trailing separator has to go first: /m/a/ becomes /m/a, whose parent /m then takes the
  // version folder. Untrimmed, the parent of /m/a/ would be /m/a and the version folder would end
  // up nested inside it.
  const fs::path trimmed = folder.has_filename() ? folder : folder.parent_path();
  return trimmed.parent_path() / folderName(version);
}

std::optional<AsrModelVersion> AsrModels::inferredVersion(const fs::path& folder) {
  std::string path = folder.string();
  // Only the path is lowercased, so a folder name matches only if it is lowercase itself. The
  // parameter is unsigned because tolower() is undefined for negative values other than EOF.
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Tested first so that a version whose folder name is contained in this one cannot win in its
  // place. The search covers the whole path, so the name of a parent directory counts too.
  if (path.find(folderName(AsrModelVersion::ostrelLiteJa)) != std::string::npos) return AsrModelVersion::ostrelLiteJa;
  for (const auto version : AsrModelVersions::allCases) {
    if (path.find(folderName(version)) != std::string::npos) return version;
  }
  return std::nullopt;
}

}  // namespace tessaro
