#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace testing_support {

// A model hub on 127.0.0.1 (any free port) speaking the hub's interface:
//   GET /api/models/<repository>/tree/main[/<folder>]  -> JSON array of the folder's entries
//   GET /<repository>/resolve/main/<path>              -> the file's bytes
// Repository paths contain "/" (e.g. "Norvane/x"). Tests add files, script failing answers,
// stall answers, and read back every request with its headers.
class LocalHub {
 public:
  struct Request {
    std::string path;    // decoded
    std::string target;  // as sent, with percent-encoding
    std::multimap<std::string, std::string> headers;
    bool isListing() const { return path.starts_with("/api/models/"); }
  };

  LocalHub();
  ~LocalHub();
  LocalHub(const LocalHub&) = delete;
  LocalHub& operator=(const LocalHub&) = delete;

  // "http://127.0.0.1:<port>", no trailing slash.
  std::string baseUrl() const;
  int port() const { return port_; }

  // Hub content. Folders appear in listings because files lie inside them.
  void addFile(const std::string& repository, const std::string& path, std::string content);
  // Every file below `localFolder`, under `hubPrefix` + "/" + its relative path.
  void addFolder(const std::string& repository, const std::string& hubPrefix, const std::filesystem::path& localFolder);
  // A file whose listing entry has no "size" field.
  void addFileWithoutSize(const std::string& repository, const std::string& path, std::string content);
  // A file of `size` bytes made on the fly while it is sent (see generatedByte), never held whole.
  void addGeneratedFile(const std::string& repository, const std::string& path, std::uint64_t size);
  // An extra entry appended verbatim to the listing of `folder` ("" is the root).
  void addRawListingEntry(const std::string& repository, const std::string& folder, nlohmann::json entry);
  // Replaces the listing of `folder` with this body and status.
  void setListingBody(const std::string& repository, const std::string& folder, std::string body, int status = 200);

  // The next `times` requests whose decoded path contains `pathPart` get `status` (body
  // "scripted <status>"), before any normal handling.
  void failNext(const std::string& pathPart, int status, int times = 1);
  // Requests whose path contains `pathPart` send the first `bytes` of the answer and then wait,
  // sending nothing, until releaseStalls() or the hub's destruction.
  void stallAfter(const std::string& pathPart, std::uint64_t bytes);
  void releaseStalls();
  // Requests whose path contains `pathPart` wait, before any answer, until releaseHolds() or
  // the hub's destruction, and are then answered in full: a slow transfer that completes.
  void holdUntilReleased(const std::string& pathPart);
  void releaseHolds();
  // Requests for exactly this decoded path are answered with 302 to `location`.
  void redirect(const std::string& path, std::string location);

  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  std::size_t downloadCount() const;
  std::size_t listingCount() const;

  static char generatedByte(std::uint64_t offset) { return static_cast<char>((offset * 131 + 17) % 251); }

  // One file of a repository (public so helpers can make one).
  struct File {
    std::string content;
    std::optional<std::uint64_t> generatedSize;
    bool listSize = true;
    std::uint64_t size() const { return generatedSize ? *generatedSize : content.size(); }
  };
 private:
  struct Rule {
    std::string pathPart;
    int status;
    int remaining;
  };
  struct Repository {
    std::map<std::string, File> files;
    std::map<std::string, std::vector<nlohmann::json>> rawEntries;
    std::map<std::string, std::pair<std::string, int>> listingBodies;
  };

  void route();
  std::optional<int> takeScriptedStatus(const std::string& path);
  std::optional<std::uint64_t> stallPoint(const std::string& path) const;
  void waitWhileStalled() const;
  void waitWhileHeld(const std::string& path) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable released_;
  bool stallsReleased_ = false;
  std::vector<std::string> holds_;
  bool holdsReleased_ = false;
  std::map<std::string, Repository> repositories_;
  std::vector<Rule> rules_;
  std::vector<std::pair<std::string, std::uint64_t>> stalls_;
  std::map<std::string, std::string> redirects_;
  std::vector<Request> requests_;
};

}  // namespace testing_support
