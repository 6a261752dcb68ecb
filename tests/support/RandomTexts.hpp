#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// `count` texts of up to `maxPieces` pieces, each drawn from `pieces` (characters, tokens,
// malformed bytes...), reproducibly from `seed`: inputs on which a hand-written matcher is
// compared with the regular expression it replaces.
inline std::vector<std::string> randomTexts(const std::vector<std::string_view>& pieces, std::size_t count,
                                            std::size_t maxPieces, unsigned seed = 14) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> length(0, maxPieces);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::vector<std::string> texts(count);
  for (auto& text : texts) {
    for (std::size_t n = length(random); n > 0; --n) text += pieces[piece(random)];
  }
  return texts;
}

}  // namespace testing_support
