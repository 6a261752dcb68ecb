/*
 * Fills one repository's cache folder in stages. RepositoryWalk collects the whole file list
 * first, letting HubListing filter each page, and downloadRepo then maps the list to local paths
 * and fetches what is not on disk yet. The lists of files and destinations share one index, so
 * neither may be reordered or filtered alone. Failures leave as exceptions, and files already
 * written stay for a later call to build on.
 */
#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

#include "Platform/Net/Url.hpp"
#include "Platform/Runtime/SafePath.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/HubListing.hpp"
#include "Tessaro/ModelNames.hpp"
#include "Tessaro/ModelRegistry.hpp"

// The repository download: walks the hub's file tree of one repository, keeps the files its
// models need and mirrors them into the local cache.
namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Listings nest no deeper than this; a hub that claims more is refused rather than followed.
constexpr int maxListingDepth = 32;

// Walks the listing depth-first in the hub's order, one request at a time, each folder once.
class RepositoryWalk {
 public:
  RepositoryWalk(Repo repo, const ModelNames::NameSet& required, std::stop_token stop)
      : repo_(repo), listing_(repo, required), stop_(std::move(stop)) {}

  // Good for one call: the result is moved out and listed_ still holds the starting folder, so a
  // second call would request nothing.
  std::vector<HubListing::Entry> run() {
    listDirectory(listing_.rootFolder(), 0);
    return std::move(files_);
  }

 private:
  void listDirectory(const std::string& path, int depth) {
    // The starting folder has depth 0, so a folder at depth 32 is still listed and one at 33
    // throws.
    if (depth > maxListingDepth) {
      throw platform::UnsafePathError("The hub listing of " + repo_.remotePath() + " nests deeper than " +
                                      std::to_string(maxListingDepth) + " folders at \"" + path + "\"");
    }
    // Listing a folder twice would put its files into files_ twice.
    if (!listed_.insert(path).second) return;
    const std::string listing = path.empty() ? "tree/main" : "tree/main/" + path;
    const auto response = DownloadUtils::fetchWithAuth(ModelRegistry::apiModels(repo_.remotePath(), listing), stop_);
    if (response.status == 429 || response.status == 503) {
      throw DownloadUtils::HuggingFaceDownloadError::rateLimited(response.status, "Rate limited while listing files");
    }
    for (auto& entry : listing_.select(path, response.body)) {
      if (entry.isFolder) {
        listDirectory(entry.path, depth + 1);
      } else {
        files_.push_back(std::move(entry));
      }
    }
  }

  Repo repo_;
  HubListing listing_;
  std::stop_token stop_;
  std::set<std::string> listed_;
  std::vector<HubListing::Entry> files_;
};

// Drops the repository's sub-folder, because the required names are looked up directly in the
// cache folder. With sub-folder "int8", "int8/vocab.json" loses 4 + 1 characters and becomes
// "vocab.json"; "int8x/vocab.json" stays whole, since the slash is part of the comparison.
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
  const std::vector<HubListing::Entry> files = RepositoryWalk(repo, required, stop).run();
  logger().info("Found " + std::to_string(files.size()) + " files to download");

  // Every destination is checked before the first byte is written.
  std::vector<fs::path> destinations;
  for (const auto& file : files) destinations.push_back(platform::containedPath(repoFolder, localName(repo, file.path)));

  const auto request = authorizedRequest(DownloadConfig::default_().timeout, stop);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const HubListing::Entry& file = files[i];
    const fs::path& destination = destinations[i];
    std::error_code ignored;
    // The link itself is examined, not its target, so even a dangling link counts as present and
    // is left alone.
    if (fs::exists(fs::symlink_status(destination, ignored))) continue;
    fs::create_directories(destination.parent_path());
    // Only a size the hub states as 0 takes this shortcut without a request; an unknown size is -1
    // and goes through the download.
    if (file.size == 0) {
      std::ofstream created(destination, std::ios::binary);
      continue;
    }
    // The hub needs the full path with its sub-folder, not the shortened local name.
    const std::string url = ModelRegistry::resolveModel(repo.remotePath(), platform::net::percentEncodePath(file.path));
    const auto response = sharedSession().download(url, destination, request);
    if (response.status == 429 || response.status == 503) {
      throw HuggingFaceDownloadError::rateLimited(response.status, "Rate limited while downloading " + file.path);
    }
    if (!response.succeeded()) {
      throw HuggingFaceDownloadError::downloadFailed(file.path, httpStatusDescription(response.status));
    }
    // With 23 files this reports at 10, 20 and 23. The count is the position in the list, and
    // entries skipped above log nothing.
    if ((i + 1) % 10 == 0 || i + 1 == files.size()) {
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(files.size()) + " files");
    }
  }

  // A required name absent from the listing causes no error earlier, so it is caught here.
  for (const auto& name : required) {
    std::error_code ignored;
    if (!fs::exists(repoFolder / name, ignored)) throw HuggingFaceDownloadError::modelNotFound(name);
  }
  logger().info("Downloaded all required models for " + repo.folderName());
}

}  // namespace tessaro
