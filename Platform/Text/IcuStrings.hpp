#pragma once

// Conversions between UTF-8 text and ICU's strings, for the files of this folder that hand
// text to ICU.
#include <string>
#include <string_view>

#include <unicode/unistr.h>

namespace platform::text {

inline icu::UnicodeString unicodeOf(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

inline std::string utf8Of(const icu::UnicodeString& unicode) {
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

}  // namespace platform::text
