#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Net/Url.hpp"
#include "Platform/Runtime/CancellationError.hpp"
#include "Platform/Runtime/Folders.hpp"
#include "Platform/Runtime/SafePath.hpp"
#include "Platform/Runtime/WritableFile.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelNames.hpp"
#include "Tessaro/ModelRegistry.hpp"
#include "Tessaro/Repo.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

const std::string encoderName(ModelNames::PocketTTS::mimiEncoderFile);

// Listings nest no deeper than this; a hub that claims more is refused rather than followed.
constexpr int maxRepositoryDepth = 32;

const AppLogger& resourceDownloaderLogger() {
  static const AppLogger* resourceDownloaderLogger = new AppLogger("PocketTtsResourceDownloader");
  return *resourceDownloaderLogger;
}

bool isPresent(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

std::string repositoryId() { return Repo(Repo::pocketTts).remotePath(); }

// One listed encoder file and where it goes.
struct EncoderFile {
  std::string path;       // from the repository root, as listed
  std::int64_t size = -1; // -1 when the listing gives none
  fs::path target;        // inside the partial folder, checked
};

// The encoder's files from the hub's listing, depth first in listing order. Every path is
// checked to stay inside the partial folder before anything is requested or written, and a
// folder is listed only when it lies inside the one being listed, and only once, so a listing
// that names itself or a parent cannot loop.
class EncoderListing {
 public:
  EncoderListing(fs::path partialFolder, std::stop_token stop)
      : partialFolder_(std::move(partialFolder)), stop_(std::move(stop)) {}

  std::vector<EncoderFile> collect() {
    list(encoderName, 0);
    return std::move(files_);
  }

 private:
  // The path below the encoder folder: without the "mimi_encoder.mlmodelc/" prefix when it
  // has one, else whole.
  fs::path checkedTarget(const std::string& path) const {
    const std::string prefix = encoderName + "/";
    return platform::containedPath(partialFolder_, path.starts_with(prefix) ? path.substr(prefix.size()) : path);
  }

  static bool isArrayOfObjects(const nlohmann::json& body) {
    if (!body.is_array()) return false;
    for (const auto& entry : body) {
      if (!entry.is_object()) return false;
    }
    return true;
  }

  void list(const std::string& folder, int depth) {
    if (depth > maxRepositoryDepth) {
      throw platform::UnsafePathError("The Mimi encoder listing nests deeper than " + std::to_string(maxRepositoryDepth) +
                                      " folders at \"" + folder + "\"");
    }
    if (!listed_.insert(folder).second) return;
    const std::string url =
        ModelRegistry::apiModels(repositoryId(), "tree/main/" + platform::net::percentEncodePath(folder));
    const auto body = nlohmann::json::parse(DownloadUtils::fetchWithAuth(url, stop_).body);
    if (!isArrayOfObjects(body)) {
      if (depth == 0) throw PocketTTSError::downloadFailed("Failed to list Mimi encoder files");
      return;  // a sub-folder that does not list is skipped
    }
    for (const auto& entry : body) {
      const auto path = entry.find("path");
      const auto type = entry.find("type");
      if (path == entry.end() || !path->is_string() || type == entry.end() || !type->is_string()) continue;
      const std::string& entryPath = path->get_ref<const std::string&>();
      const fs::path target = checkedTarget(entryPath);
      if (*type == "directory") {
        if (entryPath.starts_with(folder + "/")) list(entryPath, depth + 1);
      } else if (*type == "file") {
        const auto size = entry.find("size");
        const bool sized = size != entry.end() && size->is_number_integer();
        files_.push_back({entryPath, sized ? size->get<std::int64_t>() : -1, target});
      }
    }
  }

  fs::path partialFolder_;
  std::stop_token stop_;
  std::set<std::string> listed_;
  std::vector<EncoderFile> files_;
};

// One encoder download at a time in the process: a second caller waits for the first and then
// finds the folder in place, instead of writing into the partial folder that the first renames.
class EncoderDownloadTurn {
 public:
  explicit EncoderDownloadTurn(const std::stop_token& stop) {
    std::unique_lock lock(state().mutex);
    if (!state().changed.wait(lock, stop, [] { return !state().busy; })) throw platform::CancellationError();
    state().busy = true;
  }
  ~EncoderDownloadTurn() {
    {
      std::lock_guard lock(state().mutex);
      state().busy = false;
    }
    state().changed.notify_all();
  }
  EncoderDownloadTurn(const EncoderDownloadTurn&) = delete;
  EncoderDownloadTurn& operator=(const EncoderDownloadTurn&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool busy = false;
  };
  // Never destroyed, so a download still running at exit finds it.
  static State& state() {
    static State* shared = new State;
    return *shared;
  }
};

void downloadFile(const EncoderFile& file, const platform::net::RequestOptions& options) {
  const std::string url = ModelRegistry::resolveModel(repositoryId(), platform::net::percentEncodePath(file.path));
  // Streamed to a temporary file beside the target and renamed over it when complete.
  const auto response = DownloadUtils::sharedSession().download(url, file.target, options);
  if (!response.succeeded()) throw PocketTTSError::downloadFailed("Failed to download " + file.path);
}

void createEmptyFile(const fs::path& file) {
  if (!platform::createEmptyFile(file)) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
  }
}

}  // namespace

fs::path PocketTtsResourceDownloader::cacheDirectory() {
  const auto caches = platform::folders::caches();
  if (!caches) throw std::system_error(ENOENT, std::generic_category(), "cannot find the home folder for the cache");
  const fs::path folder = *caches / "tessaro";
  if (!isPresent(folder)) platform::folders::createDirectories(folder);
  return folder;
}

fs::path PocketTtsResourceDownloader::ensureModels(std::stop_token stop) {
  const fs::path models = cacheDirectory() / PocketTtsConstants::defaultModelsSubdirectory;
  const fs::path repoDirectory = models / Repo(Repo::pocketTts).folderName();
  bool complete = true;
  for (const auto& name : ModelNames::getRequiredModelNames(Repo::pocketTts, std::nullopt)) {
    complete = complete && isPresent(repoDirectory / name);
  }
  if (complete) {
    resourceDownloaderLogger().info("PocketTTS models found in cache");
    return repoDirectory;
  }
  resourceDownloaderLogger().info("Downloading PocketTTS models from HuggingFace...");
  DownloadUtils::downloadRepo(Repo::pocketTts, models, std::nullopt, std::move(stop));
  return repoDirectory;
}

fs::path PocketTtsResourceDownloader::ensureMimiEncoder(std::stop_token stop) {
  const fs::path repoDirectory = ensureModels(stop);
  const fs::path encoder = repoDirectory / encoderName;
  const auto foundInCache = [&] {
    const bool found = isPresent(encoder);
    if (found) resourceDownloaderLogger().info("Mimi encoder found in cache");
    return found;
  };
  if (foundInCache()) return encoder;
  const EncoderDownloadTurn turn(stop);
  if (foundInCache()) return encoder;  // another caller finished it while this one waited
  resourceDownloaderLogger().info("Downloading Mimi encoder for voice cloning...");
  downloadMimiEncoder(repoDirectory, stop);
  if (isPresent(encoder)) return encoder;
  throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

void PocketTtsResourceDownloader::downloadMimiEncoder(const fs::path& repoDirectory, std::stop_token stop) {
  const fs::path partial = repoDirectory / (encoderName + ".partial");
  fs::create_directories(partial);
  const std::vector<EncoderFile> files = EncoderListing(partial, stop).collect();
  const std::string total = std::to_string(files.size());
  resourceDownloaderLogger().info("Found " + total + " files in Mimi encoder");
  if (files.empty()) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");

  platform::net::RequestOptions options;
  options.inactivityTimeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(DownloadUtils::DownloadConfig::default_().timeout * 1000));
  options.stop = std::move(stop);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const EncoderFile& file = files[i];
    if (isPresent(file.target)) continue;
    fs::create_directories(file.target.parent_path());
    if (file.size == 0) {
      createEmptyFile(file.target);
      continue;
    }
    downloadFile(file, options);
    if ((i + 1) % 5 == 0 || i + 1 == files.size()) {
      resourceDownloaderLogger().info("Downloaded " + std::to_string(i + 1) + "/" + total + " Mimi encoder files");
    }
  }

  // Every listed file is present: only now does the folder take the name that counts.
  std::error_code renameError;
  fs::rename(partial, repoDirectory / encoderName, renameError);
  if (renameError) {
    if (!isPresent(repoDirectory / encoderName)) {
      throw fs::filesystem_error("cannot move the Mimi encoder into place", partial, repoDirectory / encoderName,
                                 renameError);
    }
    std::error_code ignored;
    fs::remove_all(partial, ignored);  // another process placed it first
  }
  resourceDownloaderLogger().info("Mimi encoder download complete");
}

PocketTtsConstantsBundle PocketTtsResourceDownloader::ensureConstants(const fs::path& repoDirectory) {
  return PocketTtsConstantsLoader::load(repoDirectory);
}

PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(const std::string& voice, const fs::path& repoDirectory) {
  return PocketTtsConstantsLoader::loadVoice(voice, repoDirectory);
}

}  // namespace tessaro
