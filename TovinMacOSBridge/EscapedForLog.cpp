#include "TovinMacOSBridge/EscapedForLog.hpp"

#include <cstdio>

namespace tovin {

namespace {

// The escape of one ASCII control character (or DEL).
void escapedForLogAsciiControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\0': out += "\\0"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\x%02X", c);
  out += escape;
}

// The length of the UTF-8 sequence at `text[i]` when it encodes a character that breaks or
// controls a line although it is not ASCII: the C1 controls (U+0080 to U+009F, NEL among them)
// and the line and paragraph separators (U+2028, U+2029); 0 otherwise. `code` receives it.
std::size_t escapedForLogWideControl(std::string_view text, std::size_t i, unsigned& code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (byte(0) == 0xC2 && i + 1 < text.size() && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    code = byte(1);
    return 2;
  }
  if (byte(0) == 0xE2 && i + 2 < text.size() && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) {
    code = 0x2000u + 0x28u + (byte(2) - 0xA8u);
    return 3;
  }
  return 0;
}

}  // namespace

std::string escapedForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      escapedForLogAsciiControl(out, c);
      ++i;
    } else if (unsigned code = 0; const std::size_t length = escapedForLogWideControl(text, i, code)) {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\u{%04X}", code);
      out += escape;
      i += length;
    } else {
      out += static_cast<char>(c);
      ++i;
    }
  }
  return out;
}

}  // namespace tovin
