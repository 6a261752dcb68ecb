/*
 * Checks the entries of a model download request, names through the platform's path rule and
 * addresses through a small parse of scheme and host, and refuses the request at its first bad
 * entry in name order.
 */
#include "TovinMacOSBridge/Audio/ModelFileRequest.hpp"

#include <algorithm>
#include <cctype>

#include "Platform/Runtime/Error.hpp"
#include "Platform/Runtime/SafePath.hpp"

namespace tovin {

bool isSafeModelFileName(std::string_view name) { return !platform::unsafePathReason(name); }

bool isFetchableURL(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view rest = url.substr(colon + 3);
  const std::size_t hostEnd = rest.find_first_of("/?#");
  // Without a path, query or fragment hostEnd is npos, and substr takes the whole rest.
  const std::string_view authority = rest.substr(0, hostEnd);
  // The host is what follows any user information.
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // An authority of "user@:80" leaves ":80", a port without a host, and is refused.
  return !host.empty() && host.front() != ':';
}

void checkModelFileRequest(const std::map<std::string, std::string>& files) {
  for (const auto& [name, url] : files) {
    if (auto reason = platform::unsafePathReason(name)) {
      throw platform::Error("Refused model file name '" + name + "': " + *reason);
    }
    if (!isFetchableURL(url)) {
      throw platform::Error("Refused download address for " + name + ": only http and https addresses are fetched");
    }
  }
}

}  // namespace tovin
