#include <algorithm>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Net/Url.hpp"
#include "Platform/Runtime/SafePath.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelNames.hpp"
#include "Tessaro/ModelRegistry.hpp"

// The repository download: walks the hub's file tree of one repository, keeps the files its
// models need and mirrors them into the local cache.
namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Listings nest no deeper than this; a hub that claims more is refused rather than followed.
constexpr int maxListingDepth = 32;

struct HubFile {
  std::string path;
  std::int64_t size;  // -1: unknown
};

bool endsWithAny(const std::string& text, std::initializer_list<std::string_view> suffixes) {
  for (std::string_view suffix : suffixes) {
    if (text.ends_with(suffix)) return true;
  }
  return false;
}

class RepositoryWalk {
 public:
  RepositoryWalk(Repo repo, const ModelNames::NameSet& required, std::stop_token stop)
      : repo_(repo), subPath_(repo.subPath()), stop_(std::move(stop)) {
    for (const auto& name : required) patterns_.push_back(subPath_ ? *subPath_ + "/" + name + "/" : name + "/");
  }

  std::vector<HubFile> run() {
    listDirectory(subPath_.value_or(""), 0);
    return std::move(files_);
  }

 private:
  void listDirectory(const std::string& path, int depth) {
    if (depth > maxListingDepth) {
      throw platform::UnsafePathError("The hub listing of " + repo_.remotePath() + " nests deeper than " +
                                      std::to_string(maxListingDepth) + " folders at \"" + path + "\"");
    }
    const std::string listing = path.empty() ? "tree/main" : "tree/main/" + path;
    const auto response = DownloadUtils::fetchWithAuth(ModelRegistry::apiModels(repo_.remotePath(), listing), stop_);
    if (response.status == 429 || response.status == 503) {
      throw DownloadUtils::HuggingFaceDownloadError::rateLimited(response.status, "Rate limited while listing files");
    }
    const auto entries = nlohmann::json::parse(response.body);
    if (!entries.is_array()) return;
    for (const auto& entry : entries) {
      if (!entry.is_object()) return;  // not an array of objects: the folder counts as empty
    }
    for (const auto& entry : entries) visit(entry, path, depth);
  }

  void visit(const nlohmann::json& entry, const std::string& folder, int depth) {
    const auto path = entry.find("path");
    const auto type = entry.find("type");
    if (path == entry.end() || type == entry.end() || !path->is_string() || !type->is_string()) return;
    const std::string entryPath = path->get<std::string>();
    const std::string entryType = type->get<std::string>();
    if (entryType != "directory" && entryType != "file") return;
    // Checked before anything is written: the walk ends at the first offending entry.
    if (auto reason = platform::unsafePathReason(entryPath)) {
      throw platform::UnsafePathError("Unsafe path \"" + entryPath + "\" in the hub listing of " +
                                      repo_.remotePath() + ": " + *reason);
    }
    if (entryType == "directory") {
      if (shouldDescend(entryPath)) {
        // A folder must lie below the one listed, or the walk could go round in circles.
        if (!folder.empty() && !entryPath.starts_with(folder + "/")) {
          throw platform::UnsafePathError("Unsafe path \"" + entryPath + "\" in the hub listing of " +
                                          repo_.remotePath() + ": it is not inside \"" + folder + "\"");
        }
        listDirectory(entryPath, depth + 1);
      }
      return;
    }
    if (shouldKeep(entryPath)) {
      const auto size = entry.find("size");
      const bool known = size != entry.end() && size->is_number_integer();
      files_.push_back({entryPath, known ? size->get<std::int64_t>() : -1});
    }
  }

  bool shouldDescend(const std::string& directory) const {
    if (subPath_ && (directory == *subPath_ || directory.starts_with(*subPath_ + "/"))) return true;
    for (const auto& pattern : patterns_) {
      if (directory.starts_with(pattern) || pattern.starts_with(directory + "/")) return true;
    }
    return !subPath_ && patterns_.empty();
  }

  bool shouldKeep(const std::string& file) const {
    const bool matches = patterns_.empty() || std::any_of(patterns_.begin(), patterns_.end(), [&](const auto& p) {
                           return file.starts_with(p);
                         });
    if (subPath_) return file.starts_with(*subPath_ + "/") && (matches || endsWithAny(file, {".json", ".model", ".bin"}));
    return matches || endsWithAny(file, {".json", ".txt"});
  }

  Repo repo_;
  std::optional<std::string> subPath_;
  std::stop_token stop_;
  std::vector<std::string> patterns_;
  std::vector<HubFile> files_;
};

std::string localName(const Repo& repo, const std::string& hubPath) {
  if (const auto subPath = repo.subPath(); subPath && hubPath.starts_with(*subPath + "/")) {
    return hubPath.substr(subPath->size() + 1);
  }
  return hubPath;
}

}  // namespace

void DownloadUtils::downloadRepo(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                                 std::stop_token stop) {
  logger().info("Downloading " + repo.folderName() + " from HuggingFace...");
  const fs::path repoFolder = directory / repo.folderName();
  fs::create_directories(repoFolder);
  const auto& required = ModelNames::getRequiredModelNames(repo, variant);
  const std::vector<HubFile> files = RepositoryWalk(repo, required, stop).run();
  logger().info("Found " + std::to_string(files.size()) + " files to download");

  // Every destination is checked before the first byte is written.
  std::vector<fs::path> destinations;
  for (const auto& file : files) destinations.push_back(platform::containedPath(repoFolder, localName(repo, file.path)));

  const auto request = authorizedRequest(DownloadConfig::default_().timeout, stop);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const HubFile& file = files[i];
    const fs::path& destination = destinations[i];
    std::error_code ignored;
    if (fs::exists(fs::symlink_status(destination, ignored))) continue;
    fs::create_directories(destination.parent_path());
    if (file.size == 0) {
      std::ofstream created(destination, std::ios::binary);
      continue;
    }
    const std::string url = ModelRegistry::resolveModel(repo.remotePath(), platform::net::percentEncodePath(file.path));
    const auto response = sharedSession().download(url, destination, request);
    if (response.status == 429 || response.status == 503) {
      throw HuggingFaceDownloadError::rateLimited(response.status, "Rate limited while downloading " + file.path);
    }
    if (!response.succeeded()) {
      throw HuggingFaceDownloadError::downloadFailed(file.path, httpStatusDescription(response.status));
    }
    if ((i + 1) % 10 == 0 || i + 1 == files.size()) {
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(files.size()) + " files");
    }
  }

  for (const auto& name : required) {
    std::error_code ignored;
    if (!fs::exists(repoFolder / name, ignored)) throw HuggingFaceDownloadError::modelNotFound(name);
  }
  logger().info("Downloaded all required models for " + repo.folderName());
}

}  // namespace tessaro
