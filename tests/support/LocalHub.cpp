/*
 * Runs an HTTP server on the loopback address that answers folder listings and file downloads from
 * repositories held in memory, with failures, redirects, holds and stalls a test can script. Test
 * threads fill the tables and read the request log while server threads answer, so both sides go
 * through mutex_. Each request is logged, then held, then checked for a scripted status and a
 * redirect, and only then looked up. Helpers that lock mutex_ themselves must be called without
 * it. Waiting requests sleep on released_ until the test or the destructor releases them.
 */
#include "tests/support/LocalHub.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace testing_support {
namespace {

// The most a single content-provider call sends; generatedPattern() is sized from it.
constexpr std::size_t chunkBytes = 64 * 1024;
const std::string listingPrefix = "/api/models/";
const std::string treeMarker = "/tree/main";
const std::string resolveMarker = "/resolve/main/";

LocalHub::File makeFile(std::string content) {
  LocalHub::File file;
  file.content = std::move(content);
  return file;
}

// generatedByte repeats every 251 bytes, so any chunk is a slice of one precomputed run.
constexpr std::size_t generatedPeriod = 251;

// The extra period leaves room for any starting phase: a slice starts at 250 at the latest and is
// at most chunkBytes long, so it ends within the string. Raising the amount sent per call without
// this size would read past the end.
const std::string& generatedPattern() {
  static const std::string pattern = [] {
    std::string bytes(chunkBytes + generatedPeriod, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = LocalHub::generatedByte(i);
    return bytes;
  }();
  return pattern;
}

void answerJson(httplib::Response& response, int status, const nlohmann::json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

}  // namespace

LocalHub::LocalHub() : server_(std::make_unique<httplib::Server>()) {
  // One request per connection: a client's idle connection never holds up the hub's shutdown.
  server_->set_keep_alive_max_count(1);
  // Handlers have to be in place before the server thread starts serving.
  route();
  // The system picks a free port, so several hubs can run side by side. Binding before the thread
  // starts means baseUrl() is valid once the constructor returns, and a failed bind throws while
  // there is no thread to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("LocalHub: cannot bind a port on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it before anyone may stop.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalHub::~LocalHub() {
  // Handlers still asleep in a hold or stall would keep the server from winding down, and join()
  // would then wait forever. So both are released before stop().
  releaseStalls();
  releaseHolds();
  server_->stop();
  thread_.join();
}

std::string LocalHub::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Creates the repository on first use; adding the same path again replaces the file.
void LocalHub::addFile(const std::string& repository, const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  repositories_[repository].files[path] = makeFile(std::move(content));
}

void LocalHub::addFolder(const std::string& repository, const std::string& hubPrefix,
                         const std::filesystem::path& localFolder) {
  // Only regular files are stored; listings derive directories from their paths, so an empty
  // folder leaves no trace. With prefix "m", the local file w/x.bin becomes "m/w/x.bin". addFile()
  // locks for each file, so a request made meanwhile can see part of the folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(localFolder)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = std::filesystem::relative(entry.path(), localFolder).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    addFile(repository, hubPrefix.empty() ? relative : hubPrefix + "/" + relative,
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
}

void LocalHub::addFileWithoutSize(const std::string& repository, const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  File file = makeFile(std::move(content));
  file.listSize = false;
  repositories_[repository].files[path] = std::move(file);
}

// Only the size is kept; the bytes are computed while sending, so a huge file costs no memory.
void LocalHub::addGeneratedFile(const std::string& repository, const std::string& path, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  File file;
  file.generatedSize = size;
  repositories_[repository].files[path] = std::move(file);
}

// The entry is appended as given to the listing of exactly this folder. It adds no file, so a
// download of its path is still answered with 404.
void LocalHub::addRawListingEntry(const std::string& repository, const std::string& folder, nlohmann::json entry) {
  std::lock_guard lock(mutex_);
  repositories_[repository].rawEntries[folder].push_back(std::move(entry));
}

// Replaces the whole listing of exactly this folder, status included; the body need not be valid
// JSON. An empty folder name means the root.
void LocalHub::setListingBody(const std::string& repository, const std::string& folder, std::string body, int status) {
  std::lock_guard lock(mutex_);
  repositories_[repository].listingBodies[folder] = {std::move(body), status};
}

// Rules match any path containing pathPart and are used up in the order added: a 500 once and then
// a 404 once for the same part give 500, 404 and then the normal answer.
void LocalHub::failNext(const std::string& pathPart, int status, int times) {
  std::lock_guard lock(mutex_);
  rules_.push_back({pathPart, status, times});
}

// `bytes` is an offset in the file, not an amount sent, so a range request that starts beyond it
// gets no data.
void LocalHub::stallAfter(const std::string& pathPart, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  stalls_.emplace_back(pathPart, bytes);
}

// Unlike the other scripts this matches the whole path, not a part of it.
void LocalHub::redirect(const std::string& path, std::string location) {
  std::lock_guard lock(mutex_);
  redirects_[path] = std::move(location);
}

void LocalHub::releaseStalls() {
  {
    std::lock_guard lock(mutex_);
    // Stays set for the hub's lifetime. Stalled downloads are then cut off rather than continued,
    // and later ones are cut at the same offset without waiting.
    stallsReleased_ = true;
  }
  released_.notify_all();
}

void LocalHub::holdUntilReleased(const std::string& pathPart) {
  std::lock_guard lock(mutex_);
  holds_.push_back(pathPart);
}

void LocalHub::releaseHolds() {
  {
    std::lock_guard lock(mutex_);
    holdsReleased_ = true;
  }
  // Holds and stalls share this condition variable, so all waiters must wake; each checks its own
  // flag and sleeps on if it was not meant.
  released_.notify_all();
}

// Whether a request is held is decided once, on arrival. The wait gives up mutex_, so the test can
// go on reading the log and other requests can be answered.
void LocalHub::waitWhileHeld(const std::string& path) const {
  std::unique_lock lock(mutex_);
  const bool held = std::any_of(holds_.begin(), holds_.end(),
                                [&](const std::string& part) { return path.find(part) != std::string::npos; });
  if (held) released_.wait(lock, [this] { return holdsReleased_; });
}

std::vector<LocalHub::Request> LocalHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LocalHub::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t LocalHub::listingCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [](const Request& r) { return r.isListing(); }));
}

// Whatever is not a listing counts as a download, including requests that were redirected or
// answered with an error.
std::size_t LocalHub::downloadCount() const { return requestCount() - listingCount(); }

std::optional<int> LocalHub::takeScriptedStatus(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto& rule : rules_) {
    // Used-up rules stay in the list and are passed over, which lets a later rule for the same
    // path take its turn.
    if (rule.remaining > 0 && path.find(rule.pathPart) != std::string::npos) {
      --rule.remaining;
      return rule.status;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> LocalHub::stallPoint(const std::string& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& [part, bytes] : stalls_) {
    if (path.find(part) != std::string::npos) return bytes;
  }
  return std::nullopt;
}

void LocalHub::waitWhileStalled() const {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return stallsReleased_; });
}

void LocalHub::route() {
  // The one handler for all GET addresses; the order of its checks decides which script wins.
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    {
      // The lock ends with this block because waitWhileHeld() takes it again. Logging comes before
      // the hold, so a test can see that a request has arrived and only then release it.
      std::lock_guard lock(mutex_);
      requests_.push_back({request.path, request.target, {request.headers.begin(), request.headers.end()}});
    }
    const std::string& path = request.path;
    waitWhileHeld(path);
    if (auto status = takeScriptedStatus(path)) {
      response.status = *status;
      response.set_content("scripted " + std::to_string(*status), "text/plain");
      return;
    }
    // Held during the whole lookup, since the references and iterators below point into tables
    // that a test may be changing.
    std::unique_lock lock(mutex_);
    if (auto target = redirects_.find(path); target != redirects_.end()) {
      response.set_redirect(target->second, 302);
      return;
    }
    if (path.starts_with(listingPrefix)) {
      // "/api/models/a/b/tree/main/m" splits into repository "a/b" and folder "m"; without a
      // trailing part the folder is empty and means the root.
      const auto tree = path.find(treeMarker, listingPrefix.size());
      if (tree == std::string::npos) return answerJson(response, 404, {{"error", "Invalid listing address"}});
      const std::string repositoryName = path.substr(listingPrefix.size(), tree - listingPrefix.size());
      std::string folder = path.substr(tree + treeMarker.size());
      if (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
      const auto found = repositories_.find(repositoryName);
      if (found == repositories_.end()) return answerJson(response, 404, {{"error", "Repository not found"}});
      const Repository& repository = found->second;
      if (auto body = repository.listingBodies.find(folder); body != repository.listingBodies.end()) {
        response.status = body->second.second;
        response.set_content(body->second.first, "application/json");
        return;
      }
      nlohmann::json entries = nlohmann::json::array();
      std::set<std::string> folders;
      // The slash keeps folder "m" from also matching files under "m2/".
      const std::string prefix = folder.empty() ? "" : folder + "/";
      for (const auto& [filePath, file] : repository.files) {
        if (!filePath.starts_with(prefix)) continue;
        const std::string rest = filePath.substr(prefix.size());
        // A further slash means the file lies deeper, so only its first folder is listed, once.
        // For "m", the files m/a.bin, m/w/x and m/w/y give the file m/a.bin and the directory m/w.
        if (const auto slash = rest.find('/'); slash != std::string::npos) {
          const std::string child = prefix + rest.substr(0, slash);
          if (folders.insert(child).second) entries.push_back({{"type", "directory"}, {"path", child}, {"oid", "x"}});
          continue;
        }
        nlohmann::json entry = {{"type", "file"}, {"path", filePath}, {"oid", "x"}};
        if (file.listSize) entry["size"] = file.size();
        entries.push_back(std::move(entry));
      }
      if (auto raw = repository.rawEntries.find(folder); raw != repository.rawEntries.end()) {
        for (const auto& entry : raw->second) entries.push_back(entry);
      }
      // Folders exist only through their contents, so an empty one is unknown; the root of a known
      // repository answers with an empty array instead.
      if (entries.empty() && !folder.empty()) return answerJson(response, 404, {{"error", "Entry not found"}});
      return answerJson(response, 200, entries);
    }

    const auto resolve = path.find(resolveMarker);
    // A marker at position 0 leaves no repository name, and resolve - 1 below would wrap around.
    if (resolve == std::string::npos || resolve == 0) return answerJson(response, 404, {{"error", "Not a hub address"}});
    const std::string repositoryName = path.substr(1, resolve - 1);
    const std::string filePath = path.substr(resolve + resolveMarker.size());
    const auto repository = repositories_.find(repositoryName);
    if (repository == repositories_.end()) return answerJson(response, 404, {{"error", "Repository not found"}});
    const auto file = repository->second.files.find(filePath);
    if (file == repository->second.files.end()) return answerJson(response, 404, {{"error", "Entry not found"}});
    // Copied so that the lock can go before the body is sent; stallPoint() and waitWhileStalled()
    // take it themselves.
    const File copy = file->second;
    lock.unlock();

    const std::optional<std::uint64_t> stall = stallPoint(path);
    if (!copy.generatedSize && !stall) {
      response.set_content(copy.content, "application/octet-stream");
      return;
    }
    // The provider runs after this handler has returned, so it shares ownership of the content
    // instead of referring to a local.
    auto content = std::make_shared<const File>(copy);
    response.set_content_provider(
        content->size(), "application/octet-stream",
        [this, content, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (stall && offset >= *stall) {
            waitWhileStalled();
            return false;  // drop the connection once released
          }
          std::size_t count = std::min(length, chunkBytes);
          // Ends the piece exactly at the stall point. With a stall at 100000 the calls send 65536
          // and 34464 bytes, and the next one waits.
          if (stall) count = std::min<std::size_t>(count, *stall - offset);
          if (content->generatedSize) {
            const std::string& pattern = generatedPattern();
            // The phase follows from the file offset, so pieces and ranges join up: the piece at
            // 65536 starts at pattern index 25.
            return sink.write(pattern.data() + offset % generatedPeriod, count);
          }
          return sink.write(content->content.data() + offset, count);
        });
  });
}

}  // namespace testing_support
