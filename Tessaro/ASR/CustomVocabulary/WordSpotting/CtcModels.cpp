/*
 * Locates, downloads and loads the two CTC models and their vocabulary. One route is download
 * followed by load, which goes through the model store; the other is loadDirect, which opens the
 * given folder itself. Both routes use defaultConfiguration, read the vocabulary from the given
 * folder, and either return a complete set or throw. Presence is judged by paths alone, so a
 * damaged model shows up at load time.
 */
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include "Platform/ML/NSError.hpp"
#include "Platform/Runtime/Folders.hpp"
#include "Tessaro/ASR/AsrModels.hpp"
#include "Tessaro/ASR/VocabularyFile.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelNames.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/ModelCompilation.hpp"
#include "Tessaro/Shared/PathChecks.hpp"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;

namespace {

// The static is built on first use, which C++ makes safe when several threads arrive at once.
const AppLogger& ctcModelsLogger() {
  static const AppLogger instance("CtcModels");
  return instance;
}


std::string displayName(CtcModelVariant variant) { return std::string(CtcModelVariants::displayName(variant)); }

// The folder the model store is handed: the parent of `folder` (its own name is replaced by the
// variant's folder name there).
fs::path storeDirectory(const fs::path& folder) {
  // A path ending in a separator has no filename, and its parent_path is the same folder without
  // the separator. Trimming first makes "/m/ctc/" and "/m/ctc" both give "/m"; otherwise the first
  // would give "/m/ctc", one level too deep for the store.
  const fs::path trimmed = folder.has_filename() ? folder : folder.parent_path();
  return trimmed.parent_path();
}

// "vocab.json" of the folder, read by the package's one vocabulary reader: a file that is not
// an object of strings fails instead of loading as an empty vocabulary.
std::map<std::int64_t, std::string> loadVocabulary(const fs::path& folder) {
  const fs::path file = folder / ModelNames::CTC::vocabularyPath;
  // Checked before reading so that an absent file is reported as modelNotFound with its path,
  // distinct from one that cannot be parsed.
  if (!pathExists(file)) throw AsrModelsError::modelNotFound(std::string(ModelNames::CTC::vocabularyPath), file);
  try {
    auto vocabulary = VocabularyFile::read(file);
    ctcModelsLogger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
  } catch (const VocabularyFile::VocabularyFileError& error) {
    // The path and the reason go to the log because the error thrown next carries only a fixed
    // text.
    ctcModelsLogger().error("Failed to load or parse CTC vocabulary file at " + file.string() + ": " + error.what());
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
}

// One model of the folder, compiled from its source form when it does not load as it is.
std::shared_ptr<MLModel> loadDirectly(const fs::path& folder, std::string_view name, const MLModelConfiguration& configuration) {
  // Expects the bare model name and appends the extension here, unlike the store calls, which take
  // the names ending in Path.
  const fs::path path = folder / (std::string(name) + ".mlmodelc");
  if (!pathExists(path)) throw AsrModelsError::modelNotFound(std::string(name), path);
  std::shared_ptr<MLModel> model;
  try {
    // Only an NSError leads to the compile attempt. If that attempt throws too, its error goes to
    // the caller in place of the first one.
    model = MLModel::load(path, configuration);
  } catch (const platform::ml::NSError&) {
    ctcModelsLogger().info("Direct load failed, attempting compilation...");
    model = loadCompiledPackage(path, configuration);
  }
  ctcModelsLogger().info("Loaded " + std::string(name) + " directly from: " + path.string());
  return model;
}

}  // namespace

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
  // Without an Application Support folder the cache goes under the temporary folder, so this gives
  // a path either way.
  const fs::path support = platform::folders::applicationSupport().value_or(platform::folders::temporary());
  return support / "Tessaro" / "Models" / CtcModelVariants::repo(variant).folderName();
}

fs::path CtcModels::download(const std::optional<fs::path>& folder, CtcModelVariant variant, bool force) {
  const fs::path target = folder.value_or(defaultCacheDirectory(variant));
  ctcModelsLogger().info("Preparing CTC models (" + displayName(variant) + ") at: " + target.string());
  // Forcing skips the presence check and removes the whole folder, vocabulary included, so the
  // store cannot reuse what was there.
  if (force) {
    if (pathExists(target)) fs::remove_all(target);  // a failed removal ends the download with its error
  } else if (modelsExist(target)) {
    ctcModelsLogger().info("CTC models already present at: " + target.string());
    return target;
  }
  // Each load makes the store fetch and compile the repository; the models are dropped.
  for (const auto name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
    DownloadUtils::loadModels(CtcModelVariants::repo(variant), {std::string(name)}, storeDirectory(target),
                              MLComputeUnits::cpuAndNeuralEngine);
  }
  ctcModelsLogger().info("Successfully downloaded CTC models (" + displayName(variant) + ")");
  return target;
}

CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant) {
  ctcModelsLogger().info("Loading CTC models (" + displayName(variant) + ") from: " + folder.string());
  const MLModelConfiguration configuration = defaultConfiguration();
  const std::string melName(ModelNames::CTC::melSpectrogramPath);
  const std::string encoderName(ModelNames::CTC::audioEncoderPath);
  auto loaded = DownloadUtils::loadModels(CtcModelVariants::repo(variant), {melName, encoderName}, storeDirectory(folder),
                                          configuration.computeUnits);
  // Tested before the at() calls below, which would otherwise throw std::out_of_range instead of
  // an AsrModelsError.
  if (!loaded.count(melName) || !loaded.count(encoderName)) {
    throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  }
  // The vocabulary is read from the folder itself while the store worked from its parent and the
  // variant's folder name, so both refer to one place only when the folder carries that name.
  CtcModels models{loaded.at(melName), loaded.at(encoderName), configuration, loadVocabulary(folder), variant};
  ctcModelsLogger().info("Successfully loaded CTC models (" + displayName(variant) + ") and vocabulary");
  return models;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& folder, CtcModelVariant variant) {
  // The folder returned by download is what load receives, so an absent argument is resolved to
  // the default just once.
  return load(download(folder, variant, false), variant);
}

CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
  ctcModelsLogger().info("Loading CTC models directly from: " + folder.string());
  const MLModelConfiguration configuration = defaultConfiguration();
  auto melSpectrogram = loadDirectly(folder, ModelNames::CTC::melSpectrogram, configuration);
  auto encoder = loadDirectly(folder, ModelNames::CTC::audioEncoder, configuration);
  ctcModelsLogger().info("CTC models loaded with computeUnits: " + std::string(platform::ml::computeUnitsName(configuration.computeUnits)));
  // The model pointers are moved into the set. The vocabulary is read last, so a missing
  // vocab.json is reported only after both models have loaded.
  CtcModels models{std::move(melSpectrogram), std::move(encoder), configuration, loadVocabulary(folder), variant};
  ctcModelsLogger().info("Successfully loaded CTC models directly (" + std::to_string(models.vocabulary.size()) + " vocab tokens)");
  return models;
}

bool CtcModels::modelsExist(const fs::path& folder) {
  // All three are required: a folder lacking just the vocabulary counts as absent, and download
  // then goes to the store again.
  return pathExists(folder / ModelNames::CTC::melSpectrogramPath) && pathExists(folder / ModelNames::CTC::audioEncoderPath) &&
         pathExists(folder / ModelNames::CTC::vocabularyPath);
}

MLModelConfiguration CtcModels::defaultConfiguration() {
  MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  // The download step names the same compute units literally, so change both together if models
  // are to be fetched and loaded alike.
  configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

}  // namespace tessaro
