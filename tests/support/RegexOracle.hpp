#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Text/Regex.hpp"

namespace testing_support {

// Checks a hand-written rewrite against the regular-expression replacement it stands for, on
// `count` texts of up to `maxPieces` pieces each, drawn from `pieces` (characters, tokens...)
// reproducibly: the rewrite must give what the expression gives on every one of them.
template <typename Rewrite>
void expectSameAsRegex(std::string_view pattern, std::string_view replacement, Rewrite rewrite,
                       const std::vector<std::string_view>& pieces, std::size_t count = 4000, std::size_t maxPieces = 12) {
  const platform::text::Regex regex(pattern);
  std::mt19937 random(14);
  std::uniform_int_distribution<std::size_t> length(0, maxPieces);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    for (std::size_t n = length(random); n > 0; --n) text += pieces[piece(random)];
    EXPECT_EQ(rewrite(text), regex.replaceAll(text, replacement)) << text;
  }
}

}  // namespace testing_support
