#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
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

  Codes codes(std::string_view text);

  // 1 - Levenshtein distance / the longer length, in 32-bit floats; 1 for two empty lists.
  float similarity(const Codes& a, const Codes& b);

 private:
  std::unordered_map<std::string, std::uint32_t> clusters_;
  std::vector<std::uint32_t> row_;  // one row of the edit-distance table, reused
};

}  // namespace tessaro
