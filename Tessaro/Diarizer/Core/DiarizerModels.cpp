/*
 * Obtains the two models of the online diarizer, either through the model store or from two local
 * folders, and records how long that took. download() fills in absent arguments, asks the store
 * for the required set and passes the answer to fromStore(), which picks out both models by file
 * name. The load() with optional arguments and downloadIfNeeded() end in download(). The load()
 * with two paths bypasses the store and hands the whole configuration to each model.
 */
#include "Tessaro/Diarizer/Core/DiarizerModels.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "Platform/Runtime/Folders.hpp"
#include "Tessaro/Diarizer/Core/DiarizerError.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelNames.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/ElapsedTime.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::Diarizer;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;
using Clock = std::chrono::steady_clock;

const AppLogger& diarizerModelsLogger() {
  // Built on first use; the language makes the initialisation of a function-local static
  // thread-safe.
  static const AppLogger instance{"DiarizerModels"};
  return instance;
}


// An absent entry and a null pointer both end in modelDownloadFailed, so a result of fromStore()
// holds two non-null models. The map is keyed by std::string, hence the conversion of the view
// before the lookup.
std::shared_ptr<MLModel> take(const DownloadUtils::LoadedModels& models, std::string_view file) {
  const auto found = models.find(std::string(file));
  if (found == models.end() || !found->second) throw DiarizerError::modelDownloadFailed();
  return found->second;
}

// The folder the store puts "speaker-diarization-coreml" into: the directory without its last
// component, so that "/x/custom" and "/x/custom/" both mean "/x".
fs::path storeBase(const fs::path& directory) {
  // After a trailing slash the filename is empty and parent_path() would strip no more than the
  // slash, so the loop first turns "/x/custom/" into "/x/custom". The has_relative_path() test
  // stops it at a bare root, which is its own parent.
  fs::path trimmed = directory;
  while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  return trimmed.parent_path();
}

}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() {
  return names::requiredModels();
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& directory,
                                        const std::optional<MLModelConfiguration>& configuration, std::stop_token stop) {
  diarizerModelsLogger().info("Checking for diarizer models...");
  const auto start = Clock::now();
  const fs::path folder = directory ? *directory : defaultModelsDirectory();
  const MLComputeUnits units = (configuration ? *configuration : defaultConfiguration()).computeUnits;
  const auto& required = requiredModelNames();
  // A std::set iterates in sorted order, so the names reach the store in the same order on each
  // call.
  const std::vector<std::string> list(required.begin(), required.end());

  // For the default directory, storeBase() passes on ".../Tessaro/Models", to which the store adds
  // its own folder name again.
  const auto models = DownloadUtils::loadModels(Repo::diarizer, list, storeBase(folder), units, std::nullopt, stop);
  return fromStore(models, secondsSince(start));
}

DiarizerModels DiarizerModels::fromStore(const DownloadUtils::LoadedModels& loaded, double compilationDuration) {
  DiarizerModels result;
  result.segmentationModel = take(loaded, names::segmentationFile);
  result.embeddingModel = take(loaded, names::embeddingFile);
  result.compilationDuration = compilationDuration;
  return result;
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& directory,
                                    const std::optional<MLModelConfiguration>& configuration, std::stop_token stop) {
  // The default is resolved here already, so download() receives a directory in either case.
  return download(directory ? *directory : defaultModelsDirectory(), configuration, stop);
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& directory,
                                                const std::optional<MLModelConfiguration>& configuration,
                                                std::stop_token stop) {
  return download(directory, configuration, stop);
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<MLModelConfiguration>& configuration) {
  diarizerModelsLogger().info("Loading predownloaded models");
  const MLModelConfiguration resolved = configuration ? *configuration : defaultConfiguration();
  // Started once the configuration is resolved, so the duration covers the two model loads and
  // nothing else.
  const auto start = Clock::now();
  DiarizerModels result;
  result.segmentationModel = MLModel::load(localSegmentationModel, resolved);
  result.embeddingModel = MLModel::load(localEmbeddingModel, resolved);
  result.compilationDuration = secondsSince(start);
  return result;
}

fs::path DiarizerModels::defaultModelsDirectory() {
  const auto support = platform::folders::applicationSupport();
  return (support ? *support : platform::folders::temporary()) / "Tessaro" / "Models" / "speaker-diarization-coreml";
}

MLModelConfiguration DiarizerModels::defaultConfiguration() {
  MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  // The environment is read on each call, so a change to `CI` shows in the next configuration
  // built here.
  configuration.computeUnits = std::getenv("CI") ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
  return configuration;
}

}  // namespace tessaro
