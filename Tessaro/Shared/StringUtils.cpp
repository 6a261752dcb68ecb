/*
 * Compares text by whole grapheme clusters instead of bytes: both strings become lists of composed
 * clusters, which the header's template then measures.
 */
#include "Tessaro/Shared/StringUtils.hpp"

#include <string>

#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/Unicode.hpp"

namespace tessaro::StringUtils {

std::vector<std::string> comparableCharacters(std::string_view text) {
  const auto boundaries = platform::text::graphemeBoundaries(text);
  std::vector<std::string> result;
  // Neighbouring boundaries delimit one cluster; writing i + 1 on the left avoids unsigned wrap
  // when the list is empty.
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    result.push_back(platform::text::composedForm(text.substr(boundaries[i], boundaries[i + 1] - boundaries[i])));
  }
  return result;
}

std::size_t levenshteinDistance(std::string_view a, std::string_view b) {
  return levenshteinDistance(comparableCharacters(a), comparableCharacters(b));
}

}  // namespace tessaro::StringUtils
