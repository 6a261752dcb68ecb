/*
 * Turns texts into number lists and rates how alike two lists are by edit distance. Both sides of
 * a comparison have to come from codes() of the same object, because characters of several code
 * points are numbered as they first turn up and another object may number them differently.
 * similarityBound needs only the lengths, so it can come before a full comparison. similarity with
 * a Pattern works on bit masks and falls back to the table version when either side is empty or
 * the pattern is too long.
 */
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
    // The next free number, used only if the character is new: the first cluster gets 0x110000,
    // the second 0x110001, and the first one met again keeps 0x110000.
    const auto next = static_cast<std::uint32_t>(firstClusterCode + clusters_.size());
    result.push_back(clusters_.try_emplace(character, next).first->second);
  }
  return result;
}

CharacterCodes::Pattern::Pattern(Codes codes) : codes_(std::move(codes)) {
  // The masks stay zero for such a pattern, so mask() tells nothing about it.
  if (codes_.size() > 64) return;  // compared through the table
  for (std::size_t i = 0; i < codes_.size(); ++i) {
    // Pattern "abca" sets bits 0 and 3 for 'a', a mask of 9.
    const std::uint64_t bit = std::uint64_t{1} << i;
    const std::uint32_t code = codes_[i];
    if (code < ascii_.size()) {
      ascii_[code] |= bit;
      continue;
    }
    const auto found = std::find_if(other_.begin(), other_.end(), [code](const auto& entry) { return entry.first == code; });
    if (found == other_.end()) {
      other_.emplace_back(code, bit);
    } else {
      found->second |= bit;
    }
  }
}

std::uint64_t CharacterCodes::Pattern::mask(std::uint32_t code) const noexcept {
  if (code < ascii_.size()) return ascii_[code];
  for (const auto& [other, bits] : other_) {
    if (other == code) return bits;
  }
  return 0;
}

float CharacterCodes::similarity(const Codes& text, const Pattern& pattern) {
  const Codes& codes = pattern.codes();
  const std::size_t m = codes.size();
  // Also keeps the shift by m - 1 below in the range 0 to 63.
  if (m > 64 || m == 0 || text.empty()) return similarity(text, codes);
  // Myers' bit-parallel edit distance: bit i of the vertical deltas is row i + 1 of the current
  // column of the table; `distance` follows its last row (the whole pattern).
  const std::uint64_t last = std::uint64_t{1} << (m - 1);
  // The low m bits are set, 7 for m = 3: against an empty text each row adds one to the distance.
  std::uint64_t plusVertical = m == 64 ? ~std::uint64_t{0} : (last << 1) - 1;
  std::uint64_t minusVertical = 0;
  std::size_t distance = m;
  for (const std::uint32_t character : text) {
    const std::uint64_t equal = pattern.mask(character);
    const std::uint64_t crossVertical = equal | minusVertical;
    // The addition carries a match up through a run of +1 deltas, which settles the whole column
    // at once.
    const std::uint64_t crossHorizontal = (((equal & plusVertical) + plusVertical) ^ plusVertical) | equal;
    std::uint64_t plusHorizontal = minusVertical | ~(crossHorizontal | plusVertical);
    std::uint64_t minusHorizontal = plusVertical & crossHorizontal;
    // Read before the shift below moves the deltas up a row. Pattern "ab" with text "b" starts at
    // 2, and 'b' sets bit 1 of minusHorizontal, so distance ends at 1 and the similarity is 0.5.
    if (plusHorizontal & last) {
      ++distance;
    } else if (minusHorizontal & last) {
      --distance;
    }
    // Row 0 of the table grows by one per character of the text: a +1 enters at the bottom.
    plusHorizontal = (plusHorizontal << 1) | 1;
    minusHorizontal <<= 1;
    plusVertical = minusHorizontal | ~(crossVertical | plusHorizontal);
    minusVertical = plusHorizontal & crossVertical;
  }
  const std::size_t longer = std::max(text.size(), m);
  return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

float CharacterCodes::similarityBound(std::size_t a, std::size_t b) {
  const std::size_t longer = std::max(a, b);
  if (longer == 0) return 1.0f;
  // Lengths 4 and 6 give 1 - 2/6, about 0.67.
  return 1.0f - static_cast<float>(longer - std::min(a, b)) / static_cast<float>(longer);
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
        // Saved before row_[j] is overwritten, since the next column needs it as its diagonal.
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
