/*
 * Turns a repository and a list of model names into loaded models. loadModels makes up to two
 * attempts through loadModelsOnce and deletes the repository's folder between them. One attempt
 * compares the folder with the required names, downloads if any is missing, then checks and loads
 * the requested models one after another. Problems are reported as exceptions, which is what sets
 * off the second attempt.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Platform/Runtime/CancellationError.hpp"
#include "Platform/Runtime/FileError.hpp"
#include "Platform/Runtime/Folders.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelNames.hpp"
#include "Tessaro/Shared/PathChecks.hpp"
#include "Tessaro/Shared/SystemInfo.hpp"

// The model store: cache presence check, download when incomplete, checks and loading of
// compiled models, and the single repair attempt.
namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::FileError;
using platform::FileErrorCode;


// Looks at names only, so a bundle folder with missing contents still passes; loadModelsOnce tests
// for that later. An empty set counts as present.
bool repositoryPresent(const fs::path& repoFolder, const ModelNames::NameSet& required) {
  return std::all_of(required.begin(), required.end(), [&](const std::string& name) { return pathExists(repoFolder / name); });
}

// Two decimals: 1.234567 seconds gives "1234.57".
std::string milliseconds(std::chrono::steady_clock::duration elapsed) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double, std::milli>(elapsed).count());
  return text;
}

// A folder that does not exist is no error either, so callers need not test for it first.
void removeIgnoringFailure(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

// Handlers are tried in order, so the one for cancellation has to stay ahead of the general one,
// or a cancelled load could end up deleting the cache.
DownloadUtils::LoadedModels DownloadUtils::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                      const fs::path& directory,
                                                      platform::ml::MLComputeUnits computeUnits,
                                                      const std::optional<std::string>& variant, std::stop_token stop) {
  SystemInfo::logOnce(logger());
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, stop);
  } catch (const platform::CancellationError&) {
    throw;  // a cancelled load is not a damaged cache: nothing is deleted
  } catch (const std::exception& first) {
    logger().warning(std::string("First load failed: ") + first.what());
    logger().info("Deleting cache and re-downloading\u2026");
    removeIgnoringFailure(directory / repo.folderName());
  }
  // Runs outside the try block, so a second failure reaches the caller and there is no third
  // attempt.
  return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, stop);
}

DownloadUtils::LoadedModels DownloadUtils::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                          const fs::path& directory,
                                                          platform::ml::MLComputeUnits computeUnits,
                                                          const std::optional<std::string>& variant,
                                                          std::stop_token stop) {
  SystemInfo::logOnce(logger());
  fs::create_directories(directory);
  const fs::path repoFolder = directory / repo.folderName();
  if (!repositoryPresent(repoFolder, ModelNames::getRequiredModelNames(repo, variant))) {
    logger().info("Models not found in cache at " + repoFolder.string());
    // Such a repository cannot be fetched from here, so its files must be in place before the
    // call.
    if (repo.isCDNOnly()) {
      throw FileError(FileErrorCode::fileNoSuchFile,
                      "Model files for " + repo.folderName() + " not found. Download via CDN first.");
    }
    downloadRepo(repo, directory, variant, stop);
  } else {
    logger().info("Found " + repo.folderName() + " locally, no download needed");
  }

  platform::ml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;

  // Filled locally and returned only when complete: if one model fails, those loaded before it are
  // released and the caller gets none.
  LoadedModels models;
  for (const std::string& name : modelNames) {
    const fs::path modelPath = repoFolder / name;
    // The presence check covered the repository's required names, while modelNames comes from the
    // caller and may hold others, so each is tested again.
    if (!pathExists(modelPath)) throw FileError(FileErrorCode::fileNoSuchFile, "Model file not found: " + name, modelPath);
    std::error_code ignored;
    // A compiled model is a folder. If the status cannot be read the result is also false, and the
    // path is reported as corrupt.
    if (!fs::is_directory(modelPath, ignored)) {
      throw FileError(FileErrorCode::fileReadCorruptFile, "Model path is not a directory: " + name, modelPath);
    }
    // Tested before loading so that an incomplete bundle gives an error naming the absent file.
    const fs::path descriptionFile = modelPath / "coremldata.bin";
    if (!pathExists(descriptionFile)) {
      logger().error("Missing coremldata.bin in " + name);
      throw FileError(FileErrorCode::fileReadCorruptFile, "Missing coremldata.bin in model: " + name, descriptionFile);
    }
    // The steady clock ignores changes to the system time, and the interval covers the load alone,
    // not the checks or the download.
    const auto started = std::chrono::steady_clock::now();
    auto model = platform::ml::MLModel::load(modelPath, configuration);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    models[name] = std::move(model);
    logger().info("Compiled model " + name + " in " + milliseconds(elapsed) + " ms :: " + SystemInfo::summary());
  }
  return models;
}

// Other repositories under the same directory are untouched.
void DownloadUtils::clearModelCache(Repo repo, const fs::path& directory) {
  removeIgnoringFailure(directory / repo.folderName());
}

// Covers these two locations only; a cache kept under another directory remains. Each location is
// skipped when its base folder is unknown.
void DownloadUtils::clearAllModelCaches() {
  if (const auto support = platform::folders::applicationSupport()) removeIgnoringFailure(*support / "Tessaro" / "Models");
  if (const auto home = platform::folders::home()) removeIgnoringFailure(*home / ".cache" / "tessaro" / "Models");
  logger().info("All model caches cleared");
}

}  // namespace tessaro
