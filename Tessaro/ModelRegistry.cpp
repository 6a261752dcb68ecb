/*
 * Builds hub addresses by joining strings onto a base that is looked up anew for each address, and
 * turns the environment's proxy variables into settings for a new client. The four builders that
 * take a path pass the finished string through checkedURL, which throws when it does not parse;
 * resolveDatasetBase skips that step. The only mutable state is the process-wide override behind
 * customBaseURL(), which is read and written without a lock.
 */
#include "Tessaro/ModelRegistry.hpp"

#include <cstdlib>

#include "Platform/Net/Url.hpp"

namespace tessaro {
namespace {

// A function-local static is built at first use, so it is ready even for a call made during static
// initialisation. The setter and the clearer write through the returned reference.
std::optional<std::string>& customBaseURL() {
  static std::optional<std::string> value;
  return value;
}

// Copies the text at once, because a later change to the environment may invalidate the pointer
// from getenv. A variable that is set but empty gives an empty string, not nullopt.
std::optional<std::string> environment(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

// Parsing serves only as a test; the string comes back exactly as it was built.
std::string checkedURL(std::string url) {
  if (!platform::net::parseUrl(url)) throw ModelRegistry::Error::invalidURL(url);
  return url;
}

}  // namespace

// The text names the address without the user and password a base address from REGISTRY_URL
// may carry, since error texts end up in logs; url() keeps the whole string for the caller.
ModelRegistry::Error ModelRegistry::Error::invalidURL(const std::string& url) {
  return Error(ErrorCase::invalidURL, "Invalid URL construction: " + platform::net::redactCredentials(url), url);
}

const AppLogger& ModelRegistry::logger() {
  static const AppLogger logger("ModelRegistry");
  return logger;
}

std::string ModelRegistry::baseURL() {
  // Tests whether an override is present, not whether it has text, so setBaseURL("") still hides
  // both variables.
  if (customBaseURL()) return *customBaseURL();
  if (auto value = environment("REGISTRY_URL")) return *value;
  if (auto value = environment("MODEL_REGISTRY_URL")) return *value;
  return defaultBaseURL;
}

void ModelRegistry::setBaseURL(std::string url) { customBaseURL() = std::move(url); }

void ModelRegistry::clearBaseURL() { customBaseURL().reset(); }

// Repo "a/b" and path "tree/main" give base + "/api/models/a/b/tree/main". The separators are
// added here, so a base ending in a slash would produce a double one.
std::string ModelRegistry::apiModels(const std::string& repo, const std::string& path) {
  return checkedURL(baseURL() + "/api/models/" + repo + "/" + path);
}

std::string ModelRegistry::resolveModel(const std::string& repo, const std::string& path) {
  return checkedURL(baseURL() + "/" + repo + "/resolve/main/" + path);
}

std::string ModelRegistry::apiDatasets(const std::string& repo, const std::string& path) {
  return checkedURL(baseURL() + "/api/datasets/" + repo + "/" + path);
}

std::string ModelRegistry::resolveDataset(const std::string& repo, const std::string& path) {
  return checkedURL(baseURL() + "/datasets/" + repo + "/resolve/main/" + path);
}

std::string ModelRegistry::resolveDatasetBase(const std::string& repo) {
  return baseURL() + "/datasets/" + repo + "/resolve/main";
}

std::unique_ptr<platform::net::HttpClient> ModelRegistry::configuredSession() {
  return std::make_unique<platform::net::HttpClient>(configureProxySettings().value_or(platform::net::ProxySettings{}));
}

std::optional<platform::net::ProxySettings> ModelRegistry::configureProxySettings() {
  platform::net::ProxySettings settings;
  // A rejected address leaves only its own field unset, so one bad variable does not discard the
  // other proxy.
  if (auto value = environment("https_proxy")) settings.https = parseProxyURL(*value, "HTTPS");
  if (auto value = environment("http_proxy")) settings.http = parseProxyURL(*value, "HTTP");
  if (!settings.https && !settings.http) return std::nullopt;
  return settings;
}

std::optional<platform::net::ProxyEndpoint> ModelRegistry::parseProxyURL(const std::string& url,
                                                                         const std::string& type) {
  const auto parsed = platform::net::parseUrl(url);
  if (!parsed || parsed->host.empty() || !parsed->port) {
    // The address may carry user:password; those never reach a log line.
    logger().warning("Invalid " + type + " proxy URL: " + platform::net::redactCredentials(url));
    return std::nullopt;
  }
  if (type != "HTTPS" && type != "HTTP") return std::nullopt;
  // Logs the parsed host and port instead of the address, which keeps a user and password out of
  // this line.
  logger().info("Configured " + type + " proxy: " + parsed->host + ":" + std::to_string(*parsed->port));
  return platform::net::ProxyEndpoint{parsed->host, *parsed->port};
}

}  // namespace tessaro
