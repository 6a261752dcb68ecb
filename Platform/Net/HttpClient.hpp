#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Runtime/Error.hpp"

namespace platform::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// An HTTP proxy (tunnelling with CONNECT for https addresses).
struct ProxyEndpoint {
  std::string host;
  int port = 0;
  bool operator==(const ProxyEndpoint&) const = default;
};

// Proxies exactly as the caller gives them; the client itself never reads proxy variables from
// the environment (nor no_proxy), so a process-wide setting cannot redirect traffic unseen.
struct ProxySettings {
  std::optional<ProxyEndpoint> http;   // for http:// addresses
  std::optional<ProxyEndpoint> https;  // for https:// addresses
  bool operator==(const ProxySettings&) const = default;
};

struct RequestOptions {
  HttpHeaders headers;
  // A request fails with `timedOut` when no byte arrives for this long, while connecting or
  // transferring. It is an inactivity limit, not a bound on the whole transfer.
  std::chrono::milliseconds inactivityTimeout{std::chrono::seconds(1800)};
  // Ceiling on a body kept in memory by get(); downloads stream to disk and ignore it.
  std::size_t maxBodyBytes = 256u << 20;
  // Requesting stop aborts the transfer at once with platform::CancellationError.
  std::stop_token stop;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response after redirects, in arrival order
  std::string body;     // get(): the body; download(): at most the first 64 KiB of a non-2xx body
  std::string url;      // the address finally answered, after redirects

  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  bool succeeded() const { return status >= 200 && status <= 299; }
};

// Bytes written so far and the expected total when the server announced one.
using ProgressHandler = std::function<void(std::uint64_t received, std::optional<std::uint64_t> expected)>;

enum class HttpErrorCase { invalidUrl, unsupportedScheme, invalidHeader, transport, timedOut, bodyTooLarge, fileSystem };

class HttpError : public CaseError<HttpErrorCase> {
 public:
  HttpError(HttpErrorCase kind, const std::string& detail);
  // The fixed text of each case; what() is that text, ": " and the detail.
  static const char* describe(HttpErrorCase kind);
};

// GET requests and downloads over libcurl, http and https only (redirects too). One client
// serves any number of threads at once; idle connections are kept for reuse between requests.
class HttpClient {
 public:
  explicit HttpClient(ProxySettings proxies = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET; answers of every status are returned, only transport failures throw (HttpError,
  // or platform::CancellationError on stop).
  HttpResponse get(const std::string& url, const RequestOptions& options = {}) const;

  // One GET whose 2xx body streams into a temporary file in `destination`'s folder (which must
  // exist); when the transfer completes the file is flushed and renamed to `destination`,
  // replacing what was there, so a half transfer never appears under the final name. Another
  // status writes nothing and is returned like get() does. `progress` runs on the calling
  // thread whenever more bytes have arrived.
  HttpResponse download(const std::string& url, const std::filesystem::path& destination,
                        const RequestOptions& options = {}, const ProgressHandler& progress = {}) const;

  const ProxySettings& proxies() const;

 private:
  struct Core;
  std::unique_ptr<Core> core_;
};

}  // namespace platform::net
