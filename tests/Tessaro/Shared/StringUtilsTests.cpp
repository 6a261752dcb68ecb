/*
 * Checks an edit distance in which an insertion, a deletion and a substitution each cost one,
 * first over text and then over vectors of any comparable type. Text counts by visible character,
 * so an accent written in two ways adds nothing.
 */
#include <gtest/gtest.h>

#include "Tessaro/Shared/StringUtils.hpp"

namespace string_utils_tests {

using tessaro::StringUtils::levenshteinDistance;

TEST(StringUtilsTest, DistanceOverCharacters) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t distance;
  };
  const Case cases[] = {
      {"", "", 0},           {"", "hello", 5},          {"hello", "", 5},      {"kitten", "kitten", 0},
      {"kitten", "sitten", 1}, {"abc", "cba", 2},        {"word", "words", 1},  {"kitten", "sitting", 3},
      {"Word", "word", 1},   {"caf\u00e9", "cafe\u0301", 0},  // precomposed and decomposed accent
      {"\U0001F44D\U0001F3FD", "\U0001F44D", 1},              // thumbs up with skin tone is one character
      {"na\u00efve", "naive", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(levenshteinDistance(c.a, c.b), c.distance);
    // The distance must not depend on the argument order, so each row also runs swapped.
    EXPECT_EQ(levenshteinDistance(c.b, c.a), c.distance);
  }
}

TEST(StringUtilsTest, DistanceOverAnyComparableElements) {
  EXPECT_EQ(levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1u);
  // Replacing "the" with "a" and adding "sat" makes 2.
  EXPECT_EQ(levenshteinDistance(std::vector<std::string>{"the", "cat"}, std::vector<std::string>{"a", "cat", "sat"}),
            2u);
}

}  // namespace string_utils_tests
