/*
 * Converts between UTF-8 text and positions counted in UTF-16 units. Measuring and offset lookup
 * walk the bytes and add up units, while slicing converts the whole text and cuts the units.
 */
#include "Platform/Text/Utf16.hpp"

#include <unicode/unistr.h>

#include "Platform/Text/IcuStrings.hpp"
#include "Platform/Text/Unicode.hpp"

namespace platform::text {
namespace {

std::size_t unitsOf(char32_t codePoint) { return codePoint > 0xFFFF ? 2 : 1; }

}  // namespace

std::u16string toUtf16(std::string_view text) {
  const auto unicode = unicodeOf(text);
  return std::u16string(unicode.getBuffer(), static_cast<std::size_t>(unicode.length()));
}

std::string fromUtf16(std::u16string_view text) {
  const icu::UnicodeString unicode(text.data(), static_cast<int32_t>(text.size()));
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    units += unitsOf(codePointAt(text, at, &length));
    at += length;
  }
  return units;
}

std::optional<std::string> utf16Slice(std::string_view text, std::size_t location, std::size_t length) {
  const auto units = toUtf16(text);
  // Subtracting after the first test avoids the overflow that location + length could cause. An
  // empty range at the very end is accepted.
  if (location > units.size() || length > units.size() - location) return std::nullopt;
  return fromUtf16(std::u16string_view(units).substr(location, length));
}

std::size_t utf8OffsetOfUtf16(std::string_view text, std::size_t unit) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    const auto next = units + unitsOf(codePointAt(text, at, &length));
    // Strict, so a unit inside a pair maps to its code point's start: in "a😀b", units 1 and 2 both
    // give byte 1.
    if (next > unit) return at;
    units = next;
    at += length;
  }
  return text.size();
}

}  // namespace platform::text
