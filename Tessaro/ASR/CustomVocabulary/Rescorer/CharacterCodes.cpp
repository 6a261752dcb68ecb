#include "Tessaro/ASR/CustomVocabulary/Rescorer/CharacterCodes.hpp"

#include <algorithm>

#include "Platform/Text/Unicode.hpp"
#include "Tessaro/Shared/StringUtils.hpp"

namespace tessaro {

namespace {
constexpr std::uint32_t firstClusterCode = 0x110000;  // just past the last code point
}

CharacterCodes::Codes CharacterCodes::codes(std::string_view text) {
  Codes result;
  for (const std::string& character : StringUtils::comparableCharacters(text)) {
    std::size_t length = 0;
    const char32_t first = platform::text::codePointAt(character, 0, &length);
    if (length == character.size()) {
      result.push_back(static_cast<std::uint32_t>(first));
      continue;
    }
    const auto next = static_cast<std::uint32_t>(firstClusterCode + clusters_.size());
    result.push_back(clusters_.try_emplace(character, next).first->second);
  }
  return result;
}

float CharacterCodes::similarity(const Codes& a, const Codes& b) {
  const std::size_t longer = std::max(a.size(), b.size());
  if (longer == 0) return 1.0f;
  std::size_t distance = 0;
  if (a.empty() || b.empty()) {
    distance = longer;
  } else {
    // Two rows of the full table: row_[j] holds the distance of a's prefix to b's first j.
    row_.resize(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row_[j] = static_cast<std::uint32_t>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
      std::uint32_t diagonal = row_[0];
      row_[0] = static_cast<std::uint32_t>(i);
      const std::uint32_t character = a[i - 1];
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::uint32_t above = row_[j];
        const std::uint32_t substitution = diagonal + (character == b[j - 1] ? 0u : 1u);
        row_[j] = std::min({above + 1, row_[j - 1] + 1, substitution});
        diagonal = above;
      }
    }
    distance = row_[b.size()];
  }
  return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

}  // namespace tessaro
