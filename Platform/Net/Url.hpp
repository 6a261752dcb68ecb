#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// The parts of an absolute address that callers look at. Absent parts are empty / no value.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;
  std::optional<int> port;  // only when the address states one
  std::string user;
  std::string password;
  std::string path;
};

// Parses an absolute address (scheme required; blanks and control characters are refused).
// No value when the string is not a valid address.
std::optional<ParsedUrl> parseUrl(std::string_view url);

// The address with any "user:password@" (or "user@") replaced by "***@", for log lines and error
// texts; a string that does not look like an address is returned with the same treatment
// applied to its authority part when it has one.
std::string redactCredentials(std::string_view url);

// Percent-encodes every byte outside the characters allowed in a URL path
// (unreserved, sub-delimiters, ':', '@' and '/').
std::string percentEncodePath(std::string_view path);

}  // namespace platform::net
