/*
 * Fetches http and https addresses with libcurl, into memory or into a file. Both entry points
 * build a Transfer, the state that libcurl's callbacks fill, and pass it to Core::perform, which
 * borrows a multi handle from a pool, drives the transfer on the calling thread and turns the
 * outcome into a response or an exception. A callback that fails stores its exception in the
 * Transfer and aborts, and perform rethrows it after detaching the handles. A download is written
 * beside its destination and renamed over it only once the response has succeeded and the last
 * bytes are flushed.
 */
#include "Platform/Net/HttpClient.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "Platform/Net/Url.hpp"
#include "Platform/Runtime/CancellationError.hpp"
#include "Platform/Runtime/FalseWarnings.hpp"

namespace platform::net {
namespace {

namespace fs = std::filesystem;

// A non-2xx body of a download is kept only for diagnostics.
constexpr std::size_t errorBodyLimit = 64u << 10;
// Idle transfer engines (each with its connection cache) kept for reuse.
constexpr std::size_t idleEngineLimit = 8;
constexpr long maxRedirects = 20;

void initialiseCurlOnce() {
  static std::once_flag once;
  // Clients constructed at the same time on several threads wait here until the one global
  // initialisation has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so a prefix does not match. The casts matter
  // because tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Blank text must leave here, since substr would throw when given npos as its start.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string systemErrorText(int error) { return std::strerror(error); }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The file a download streams into: created beside its destination, removed unless committed.
class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& destination) {
    // Staying in the destination's folder keeps the final rename within one file system. A bare
    // file name has no parent, so the current folder is used.
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    PLATFORM_FALSE_WARNING_BEGIN("-Wrestrict")  // GCC 12 falsely: a concatenation from a literal
    std::string pattern = (folder / ("." + destination.filename().string() + ".download-XXXXXX")).string();
    PLATFORM_FALSE_WARNING_END
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
      throw HttpError(HttpErrorCase::fileSystem,
                      "cannot create a temporary file in " + folder.string() + ": " + systemErrorText(errno));
    }
    // Taken only now because mkostemp replaces the X's in pattern with the name it created.
    path_ = pattern;
  }
  // Covers a transfer that threw and a response that did not succeed: in both cases commit has not
  // completed and the partial file is removed. Errors are ignored because a destructor must not
  // throw.
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

  // Flushes to disk and renames over `destination` (a folder in the way is removed first).
  void commit(const fs::path& destination) {
    // The data is synced before the rename, so the final name is not given to contents still
    // waiting in the cache.
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      throw HttpError(HttpErrorCase::fileSystem, "cannot flush " + path_.string() + ": " + systemErrorText(errno));
    }
    // The descriptor is closed by now. Its number may already be reused elsewhere in the process,
    // so the destructor must not close it again.
    fd_ = -1;
    std::error_code ignored;
    // rename cannot put a file over a folder. symlink_status does not follow links, so a link to a
    // folder is replaced itself and the folder behind it is kept. If removal fails, the rename
    // below reports the error.
    if (fs::is_directory(fs::symlink_status(destination, ignored))) fs::remove_all(destination, ignored);
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
      throw HttpError(HttpErrorCase::fileSystem, "cannot move the download to " + destination.string() + ": " +
                                                     systemErrorText(errno));
    }
    committed_ = true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

// State shared with libcurl's callbacks during one transfer (all on the calling thread).
struct Transfer {
  explicit Transfer(const RequestOptions& requestOptions) : options(requestOptions) {}

  // Held by reference, so the caller's options must outlive the transfer.
  const RequestOptions& options;
  CURL* easy = nullptr;
  HttpResponse response;
  int fd = -1;  // download sink; -1 keeps the body in memory
  const ProgressHandler* progress = nullptr;
  std::uint64_t written = 0;  // bytes of the body received for the file (some may be pending)
  // Received bytes not yet written: libcurl hands the body over in pieces of its receive
  // buffer, and one write per piece costs more than the disk does; a fixed block keeps memory
  // flat whatever the file's size.
  std::vector<char> pending;
  std::exception_ptr failure;  // set by a callback before it aborts the transfer
  // Refreshed by the body and header callbacks and read by perform's loop to measure how long the
  // transfer has been silent.
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();

  long currentStatus() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  bool keepInMemory(const char* data, std::size_t size) {
    const std::size_t limit = fd < 0 ? options.maxBodyBytes : errorBodyLimit;
    if (response.body.size() + size > limit) {
      if (fd >= 0) {  // a long error body is only cut short, it is not a failure
        // The body does not exceed the limit at any point, so the subtraction cannot wrap.
        // Returning true lets the transfer finish, and the caller still gets the status with the
        // shortened body.
        response.body.append(data, limit - response.body.size());
        return true;
      }
      failure = std::make_exception_ptr(HttpError(
          HttpErrorCase::bodyTooLarge,
          redactCredentials(response.url) + " sent more than " + std::to_string(limit) + " bytes"));
      return false;
    }
    response.body.append(data, size);
    return true;
  }

  static constexpr std::size_t writeBlock = std::size_t{1} << 20;

  bool writeToFile(const char* data, std::size_t size) {
    written += size;
    // A large piece may skip the buffer only when nothing is pending, otherwise it would reach the
    // file ahead of earlier bytes.
    if (pending.empty() && size >= writeBlock) return writeAll(data, size);
    if (pending.capacity() < writeBlock) pending.reserve(writeBlock);
    while (size > 0) {
      // With 1,000,000 bytes pending, a piece of 100,000 first fills the block of 1,048,576 with
      // 48,576 bytes. That block is written, and the other 51,424 bytes start the next one.
      const std::size_t taken = std::min(size, writeBlock - pending.size());
      pending.insert(pending.end(), data, data + taken);
      data += taken;
      size -= taken;
      if (pending.size() == writeBlock && !flush()) return false;
    }
    return true;
  }

  // Writes what is pending; false (with `failure` set) when the file refuses it.
  bool flush() {
    const bool ok = writeAll(pending.data(), pending.size());
    // clear keeps the capacity, so the block is allocated once per transfer.
    pending.clear();
    return ok;
  }

  bool writeAll(const char* data, std::size_t size) {
    while (size > 0) {
      // write may accept fewer bytes than offered, hence the loop. An interrupted call is simply
      // repeated.
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = std::make_exception_ptr(
            HttpError(HttpErrorCase::fileSystem, "cannot write the download: " + systemErrorText(errno)));
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool reportProgress() {
    if (progress == nullptr || !*progress) return true;
    // Stays negative when the length is not known, and the handler is then given nullopt as the
    // total.
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    try {
      (*progress)(written, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                       : std::nullopt);
    } catch (...) {
      // An exception must not unwind through libcurl's C frames, so it is kept here and rethrown
      // by perform.
      failure = std::current_exception();
      return false;
    }
    return true;
  }
};

// libcurl treats a return value other than the number of bytes offered as an error and ends the
// transfer, so 0 is the signal to abort.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.lastActivity = std::chrono::steady_clock::now();
  const std::size_t bytes = size * count;
  const long status = transfer.currentStatus();
  // Having a file is not enough: the body of an error answer goes to memory, so it does not end up
  // in the download.
  const bool toFile = transfer.fd >= 0 && status >= 200 && status <= 299;
  if (!toFile) return transfer.keepInMemory(data, bytes) ? bytes : 0;
  if (!transfer.writeToFile(data, bytes) || !transfer.reportProgress()) return 0;
  return bytes;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.lastActivity = std::chrono::steady_clock::now();
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: a redirect or an interim answer precedes the one we keep.
    transfer.response.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer.response.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                           std::string(trimmed(line.substr(colon + 1))));
  }
  return size * count;
}

std::string proxyAddress(const ProxySettings& proxies, const std::string& scheme) {
  const auto& endpoint = scheme == "https" ? proxies.https : proxies.http;
  if (!endpoint) return "";  // "" disables proxies, including any from the environment
  const bool ipv6 = endpoint->host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + endpoint->host + "]" : endpoint->host) + ":" + std::to_string(endpoint->port);
}

HeaderList buildHeaders(const HttpHeaders& headers) {
  HeaderList list;
  for (const auto& [name, value] : headers) {
    const bool badName = name.empty() || name.find_first_of(":\r\n \t") != std::string::npos;
    // A line break in a value would end the header early and turn the rest into further request
    // lines.
    if (badName || value.find_first_of("\r\n") != std::string::npos) {
      throw HttpError(HttpErrorCase::invalidHeader, name);
    }
    curl_slist* extended = curl_slist_append(list.get(), (name + ": " + value).c_str());
    // On failure curl_slist_append leaves the old list intact and still owned by list, which frees
    // it as the exception leaves.
    if (extended == nullptr) throw std::bad_alloc();
    // Ownership is dropped before the reset because appending returns the same head for a
    // non-empty list, and reset would free the nodes it is being given.
    list.release();
    list.reset(extended);
  }
  return list;
}

std::string checkedScheme(const std::string& url) {
  const auto parsed = parseUrl(url);
  // Tested before the host, so an address with another scheme and no host is reported as
  // unsupported rather than invalid.
  if (parsed && parsed->scheme != "http" && parsed->scheme != "https") {
    throw HttpError(HttpErrorCase::unsupportedScheme, redactCredentials(url));
  }
  if (!parsed || parsed->host.empty()) throw HttpError(HttpErrorCase::invalidUrl, redactCredentials(url));
  return parsed->scheme;
}

}  // namespace

HttpError::HttpError(HttpErrorCase kind, const std::string& detail)
    : CaseError(kind, std::string(describe(kind)) + ": " + detail) {}

const char* HttpError::describe(HttpErrorCase kind) {
  switch (kind) {
    case HttpErrorCase::invalidUrl: return "Invalid address";
    case HttpErrorCase::unsupportedScheme: return "Only http and https addresses are fetched";
    case HttpErrorCase::invalidHeader: return "Invalid request header";
    case HttpErrorCase::transport: return "The transfer failed";
    case HttpErrorCase::timedOut: return "The request timed out";
    case HttpErrorCase::bodyTooLarge: return "The response body is too large";
    case HttpErrorCase::fileSystem: return "The download could not be stored";
  }
  return "HTTP error";
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Returns the first match in the order received. Repeated headers stay in the list as separate
  // entries.
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// A pool of libcurl multi handles. A transfer borrows one for its whole duration, so handles are
// never shared between threads, while their connection caches survive from one request to the
// next.
struct HttpClient::Core {
  ProxySettings proxies;
  std::mutex mutex;  // guards idle
  std::vector<CURLM*> idle;

  ~Core() {
    for (CURLM* multi : idle) curl_multi_cleanup(multi);
  }

  CURLM* acquire() {
    {
      std::lock_guard lock(mutex);
      // Takes the engine returned last. The lock covers only the list, so creating a new engine
      // does not hold up other threads.
      if (!idle.empty()) {
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) throw HttpError(HttpErrorCase::transport, "cannot create a transfer engine");
    return multi;
  }

  void release(CURLM* multi, bool reusable) {
    if (reusable) {
      std::lock_guard lock(mutex);
      // Beyond the limit the engine is destroyed after the lock is released, and its cached
      // connections close with it.
      if (idle.size() < idleEngineLimit) {
        idle.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

  void perform(const std::string& url, Transfer& transfer);
};

void HttpClient::Core::perform(const std::string& url, Transfer& transfer) {
  // The address and headers are checked, and the easy handle created, before an engine is
  // borrowed, so a throw here leaves nothing to give back.
  const std::string scheme = checkedScheme(url);
  const RequestOptions& options = transfer.options;
  // libcurl keeps a pointer to this list instead of copying it, so it has to live until the
  // transfer ends.
  const HeaderList headers = buildHeaders(options.headers);
  EasyHandle easy(curl_easy_init());
  if (!easy) throw HttpError(HttpErrorCase::transport, "cannot create a transfer");
  transfer.easy = easy.get();
  transfer.response.url = url;

  char errorText[CURL_ERROR_SIZE] = {};
  // Raised to at least 1 ms, because libcurl reads a connect timeout of 0 as its own default.
  const auto inactivity = std::max(options.inactivityTimeout, std::chrono::milliseconds(1));
  // libcurl's own low-speed check averages over several seconds, so it fires late; it stays as a
  // backstop while the loop below enforces the limit to the millisecond.
  const long seconds = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(inactivity).count());
  const std::string proxy = proxyAddress(proxies, scheme);
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, maxRedirects);
  // Keeps libcurl from using signals, which act on the whole process and do not suit transfers on
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // set, so no_proxy / NO_PROXY are never consulted
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(inactivity.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);  // bytes per second
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // Larger pieces from the socket: fewer callbacks and copies on long downloads.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, transfer.fd >= 0 ? 256L * 1024 : 16L * 1024);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);

  CURLM* multi = acquire();
  curl_multi_add_handle(multi, e);
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  // Restarted here so that time spent on setup does not count as silence.
  transfer.lastActivity = std::chrono::steady_clock::now();
  {
    // Wakes the poll below at once when stop is requested; gone before the engine is released.
    std::stop_callback wake(options.stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (true) {
      // Checked before each round, so a stop requested before the call ends it without touching
      // the network.
      if (options.stop.stop_requested()) {
        cancelled = true;
        break;
      }
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        // The transfer's own result arrives as a message. Without reading it, a failed transfer
        // would keep the initial CURLE_OK.
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        break;
      }
      const auto idle = std::chrono::steady_clock::now() - transfer.lastActivity;
      if (idle >= inactivity) {
        result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      // Rounded up so the loop does not wake just short of the limit and spin: with a limit of
      // 30,000 ms and 29,500.4 ms of silence, it waits 500 ms.
      const auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(inactivity - idle),
                                 std::chrono::milliseconds(1000));
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
  // The easy handle must leave the engine before another transfer can borrow it.
  curl_multi_remove_handle(multi, e);
  // After a cancellation or error the engine is destroyed with its connections, so later requests
  // do not inherit them.
  release(multi, !cancelled && result == CURLE_OK);

  if (cancelled) throw CancellationError();
  // Comes before the result is examined, because an abort from a callback reaches libcurl's result
  // as a mere write error and would hide the real cause.
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (char* effective = nullptr; curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    // After redirects this is the final address. It is copied because the pointer belongs to the
    // easy handle.
    transfer.response.url = effective;
  }
  transfer.response.status = transfer.currentStatus();
  const std::string where = redactCredentials(transfer.response.url);
  // The buffer can be empty, for instance when the loop set the result itself, so the general text
  // for the code stands in.
  const std::string detail = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result);
  switch (result) {
    // An HTTP error status such as 404 also ends here: it is a completed transfer, and the caller
    // judges the status.
    case CURLE_OK: return;
    // Reached both from the loop's limit and from libcurl's own connect and low-speed timeouts.
    case CURLE_OPERATION_TIMEDOUT:
      throw HttpError(HttpErrorCase::timedOut,
                      "no data for " + std::to_string(inactivity.count()) + " ms from " + where);
    case CURLE_UNSUPPORTED_PROTOCOL: throw HttpError(HttpErrorCase::unsupportedScheme, where + " (" + detail + ")");
    default: throw HttpError(HttpErrorCase::transport, where + ": " + detail);
  }
}

HttpClient::HttpClient(ProxySettings proxies) : core_(std::make_unique<Core>()) {
  initialiseCurlOnce();
  core_->proxies = std::move(proxies);
}

HttpClient::~HttpClient() = default;

const ProxySettings& HttpClient::proxies() const { return core_->proxies; }

HttpResponse HttpClient::get(const std::string& url, const RequestOptions& options) const {
  Transfer transfer(options);
  // With fd left at -1, the body collects in memory up to maxBodyBytes, and exceeding that throws.
  core_->perform(url, transfer);
  return std::move(transfer.response);
}

HttpResponse HttpClient::download(const std::string& url, const fs::path& destination, const RequestOptions& options,
                                  const ProgressHandler& progress) const {
  checkedScheme(url);  // refuse before anything is created on disk
  TemporaryFile file(destination);
  Transfer transfer(options);
  transfer.fd = file.fd();
  transfer.progress = &progress;
  core_->perform(url, transfer);
  if (transfer.response.succeeded()) {
    // The last, partly filled block is still in memory and must reach the file before the rename
    // publishes it.
    if (!transfer.flush()) std::rethrow_exception(transfer.failure);
    file.commit(destination);
  }
  // A response that did not succeed is returned without a commit: the destination stays untouched
  // and the temporary file is removed on leaving.
  return std::move(transfer.response);
}

}  // namespace platform::net
