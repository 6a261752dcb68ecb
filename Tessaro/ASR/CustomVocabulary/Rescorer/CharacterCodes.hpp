#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaro {

// Texts as lists of numbers, one per user-perceived character in composed form, so a text is
// split once and then compared with many others as cheaply as plain integers. A character that
// is one code point is that code point; longer characters (a letter with a mark that has no
// composed form, an emoji sequence) get numbers above the code point range, the same number
// for the same character within one CharacterCodes. Not thread-safe: one per rescoring call.
class CharacterCodes {
 public:
  using Codes = std::vector<std::uint32_t>;

  // One side of many comparisons, prepared once: per distinct character, the bit mask of the
  // places it holds, so that a comparison with a text of up to 64 characters takes a few word
  // operations per character of the other side instead of a row of the distance table.
  class Pattern {
   public:
    explicit Pattern(Codes codes);
    const Codes& codes() const noexcept { return codes_; }
    std::uint64_t mask(std::uint32_t code) const noexcept;  // places holding `code`

   private:
    Codes codes_;
    std::array<std::uint64_t, 128> ascii_{};                     // masks of codes below 128
    std::vector<std::pair<std::uint32_t, std::uint64_t>> other_;  // the others, by code
  };

  Codes codes(std::string_view text);

  // 1 - Levenshtein distance / the longer length, in 32-bit floats; 1 for two empty lists.
  float similarity(const Codes& a, const Codes& b);
  // The same value; bit-parallel (Myers) when the pattern holds at most 64 characters.
  float similarity(const Codes& text, const Pattern& pattern);
  // What similarity can reach for lists of these lengths (the distance is at least their
  // difference): no similarity of such lists is greater, so a comparison that needs more can
  // be left out.
  static float similarityBound(std::size_t a, std::size_t b);

 private:
  std::unordered_map<std::string, std::uint32_t> clusters_;
  std::vector<std::uint32_t> row_;  // one row of the edit-distance table, reused
};

}  // namespace tessaro
