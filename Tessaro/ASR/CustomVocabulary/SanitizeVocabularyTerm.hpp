#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// What the vocabulary loaders make of one term text or alias: the cleaned text and the reasons
// to doubt it, in a fixed order.
struct SanitizedVocabularyTerm {
  std::string sanitized;
  std::vector<std::string> warnings;
  bool operator==(const SanitizedVocabularyTerm&) const = default;
};

// The loaders' clean-up of a term or alias (declared here so its rules can be tested alone).
// Only control characters change the text: when there is one (Cc or Cf), line breaks and every
// white space but U+0020 are removed, so a tab or newline typed into a term cannot split it;
// everything else only warns ("contains diacritics - consider adding ASCII alias", "contains
// numbers", "contains unusual characters"). No trimming, no case change.
SanitizedVocabularyTerm sanitizeVocabularyTerm(std::string_view text);

}  // namespace tessaro
