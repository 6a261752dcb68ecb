#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// Helpers for positions counted in UTF-16 code units (the Accessibility API's text units).
// Malformed UTF-8 reads as U+FFFD (one unit).

std::u16string toUtf16(std::string_view text);
// A lone surrogate becomes U+FFFD.
std::string fromUtf16(std::u16string_view text);

std::size_t utf16Length(std::string_view text);

// The units [location, location + length) of the text, as UTF-8; absent when the range does
// not lie inside the text. A range that splits a surrogate pair yields U+FFFD for the half.
std::optional<std::string> utf16Slice(std::string_view text, std::size_t location, std::size_t length);

// The byte offset of the code point that contains UTF-16 unit `unit` (text.size() at or past
// the end).
std::size_t utf8OffsetOfUtf16(std::string_view text, std::size_t unit);

}  // namespace platform::text
