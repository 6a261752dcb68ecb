#include "Tessaro/ASR/CustomVocabulary/SanitizeVocabularyTerm.hpp"

#include <algorithm>

#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/Unicode.hpp"
#include "Platform/Text/UnicodeProperties.hpp"

namespace tessaro {
namespace {

using platform::text::GeneralCategory;

// Calls `visit` with each code point of the text until it returns true; whether one did.
template <typename Visit>
bool anyCodePoint(std::string_view text, Visit visit) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    if (visit(platform::text::codePointAt(text, at, &length))) return true;
    at += length;
  }
  return false;
}

bool isControl(char32_t c) {
  const auto category = platform::text::generalCategory(c);
  return category == GeneralCategory::control || category == GeneralCategory::format;
}

// Drops each character (grapheme cluster) led by a line break or by white space other than the
// plain space; a CR LF pair is one character and goes whole.
std::string withoutBreaksAndOddSpaces(std::string_view text) {
  const auto boundaries = platform::text::graphemeBoundaries(text);
  std::string kept;
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    const std::string_view character = text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]);
    const char32_t first = platform::text::codePointAt(character, 0);
    const bool dropped = platform::text::isNewline(first) || (first != U' ' && platform::text::isWhitespaceOrNewline(first));
    if (!dropped) kept += character;
  }
  return kept;
}

bool isUsual(char32_t c) {
  return platform::text::isLetter(c) || platform::text::isMark(c) || platform::text::isSpaceSeparator(c) || c == U'\t' ||
         c == U'-' || c == U'\'';
}

}  // namespace

SanitizedVocabularyTerm sanitizeVocabularyTerm(std::string_view text) {
  SanitizedVocabularyTerm result{std::string(text), {}};
  if (anyCodePoint(text, isControl)) {
    result.warnings.emplace_back("contains control characters");
    result.sanitized = withoutBreaksAndOddSpaces(text);
  }
  const std::string& sanitized = result.sanitized;
  if (platform::text::diacriticFolded(sanitized) != sanitized) {
    result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
  }
  if (anyCodePoint(sanitized, [](char32_t c) { return platform::text::generalCategory(c) == GeneralCategory::decimalNumber; })) {
    result.warnings.emplace_back("contains numbers");
  }
  if (anyCodePoint(sanitized, [](char32_t c) { return !isUsual(c); })) result.warnings.emplace_back("contains unusual characters");
  return result;
}

}  // namespace tessaro
