/*
 * Splits, masks and encodes address text. Parsing is left to libcurl's URL API, whose handle lives
 * for one call and whose strings are copied out part by part. Masking works on the raw text
 * instead, so it also handles strings that the parser would refuse. The functions share no state
 * and can be called in any order.
 */
#include "Platform/Net/Url.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace platform::net {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Copies the part before freeing libcurl's buffer. A missing part and a failed read both give an
// empty string, and percent escapes stay undecoded.
std::string part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string copy(value);
  curl_free(value);
  return copy;
}

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<ParsedUrl> parseUrl(std::string_view url) {
  // This also stops an embedded NUL, at which c_str() below would cut the address short.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(url);
  // The flag admits schemes libcurl cannot transfer, so callers must check the scheme themselves.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl parsed;
  parsed.scheme = lowerCased(part(handle.get(), CURLUPART_SCHEME));
  parsed.host = part(handle.get(), CURLUPART_HOST);
  parsed.user = part(handle.get(), CURLUPART_USER);
  parsed.password = part(handle.get(), CURLUPART_PASSWORD);
  parsed.path = part(handle.get(), CURLUPART_PATH);
  // Without CURLU_DEFAULT_PORT the port part exists only when the address names one.
  if (std::string port = part(handle.get(), CURLUPART_PORT); !port.empty()) parsed.port = std::stoi(port);
  return parsed;
}

std::string redactCredentials(std::string_view url) {
  const auto schemeEnd = url.find("://");
  const std::size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const auto authorityEnd = url.find_first_of("/?#", authorityStart);
  const std::string_view authority = url.substr(authorityStart, authorityEnd == std::string_view::npos
                                                                    ? std::string_view::npos
                                                                    : authorityEnd - authorityStart);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string redacted(url.substr(0, authorityStart));
  redacted += "***";
  redacted += url.substr(authorityStart + at);
  return redacted;
}

std::string percentEncodePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (unsigned char c : path) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool allowed =
        alphanumeric || std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (allowed) {
      encoded += static_cast<char>(c);
    } else {
      // Byte 0xC3 becomes "%C3". A '%' is encoded too, as "%25", so a path must not be encoded
      // twice.
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0x0f];
    }
  }
  return encoded;
}

}  // namespace platform::net
