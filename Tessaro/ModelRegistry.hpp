#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/Net/HttpClient.hpp"
#include "Platform/Runtime/Error.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// Where the model hub is and how its addresses are formed, plus the proxy settings that every
// hub session uses.
struct ModelRegistry {
  enum class ErrorCase { invalidURL };
  class Error : public platform::CaseError<ErrorCase> {
   public:
    // description: "Invalid URL construction: " + the whole string that did not parse, with
    // "user:password@" redacted; url() is the string unchanged.
    static Error invalidURL(const std::string& url);
    const std::string& url() const { return url_; }

   private:
    Error(ErrorCase kind, const std::string& description, std::string url)
        : CaseError(kind, description), url_(std::move(url)) {}
    std::string url_;
  };

  // The public hub, used when neither the host nor the environment names another.
  static constexpr const char* defaultBaseURL = "https://huggingface.co";

  // First that applies: the value set through setBaseURL, REGISTRY_URL, MODEL_REGISTRY_URL,
  // defaultBaseURL. Values are used exactly as given (an empty variable counts as set).
  static std::string baseURL();
  // Overrides the environment for the rest of the process. Set, if at all, before the first
  // download (no lock).
  static void setBaseURL(std::string url);
  // Forgets the value set through setBaseURL (tests leave the process as they found it).
  static void clearBaseURL();

  // base + "/api/models/" + repo + "/" + path, and so on; throw Error::invalidURL when the
  // string is not a valid address. Nothing is percent-encoded here.
  static std::string apiModels(const std::string& repo, const std::string& path);
  static std::string resolveModel(const std::string& repo, const std::string& path);
  static std::string apiDatasets(const std::string& repo, const std::string& path);
  static std::string resolveDataset(const std::string& repo, const std::string& path);
  // base + "/datasets/" + repo + "/resolve/main", unchecked.
  static std::string resolveDatasetBase(const std::string& repo);

  // A new HTTP session with the environment's proxies applied.
  static std::unique_ptr<platform::net::HttpClient> configuredSession();

  // Proxies from `https_proxy` (for https traffic) and `http_proxy` (for http traffic), the
  // only two variables read; none when neither yields one.
  static std::optional<platform::net::ProxySettings> configureProxySettings();
  // Host and explicit port of a proxy address; `type` is "HTTPS" or "HTTP". Logs a warning
  // (credentials redacted) for an address without host or port, and logs what it configured.
  static std::optional<platform::net::ProxyEndpoint> parseProxyURL(const std::string& url, const std::string& type);

  static const AppLogger& logger();
};

}  // namespace tessaro
