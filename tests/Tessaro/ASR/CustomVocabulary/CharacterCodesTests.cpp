#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Tessaro/ASR/CustomVocabulary/Rescorer/CharacterCodes.hpp"

namespace character_codes_tests {

using tessaro::CharacterCodes;
using Codes = CharacterCodes::Codes;

TEST(CharacterCodesTest, APreparedPatternGivesTheSimilarityOfTheTable) {
  // Texts of one-code-point characters, of clusters above the code point range, of both, and
  // patterns at and past the 64 characters the bit-parallel comparison holds.
  const std::string sixtyFour(64, 'a'), sixtyFive(65, 'a');
  struct Case {
    std::string text, pattern;
    float similarity;
  };
  const Case cases[] = {
      {"cot", "cat", 1.0f - 1.0f / 3.0f},
      {"kitten", "sitting", 1.0f - 3.0f / 7.0f},
      {"", "abc", 0.0f},
      {"abc", "", 0.0f},
      {"", "", 1.0f},
      {"e\u0301te\u0301", "ete", 1.0f - 2.0f / 3.0f},  // e and its accent compose into one character
      {"q\u0301q", "qq", 0.5f},                          // q and an accent have no composed form: a cluster
      {"\U0001F469\u200D\U0001F467x", "x", 0.5f},        // an emoji sequence is one character
      {sixtyFour, sixtyFour, 1.0f},
      {"b" + sixtyFour, sixtyFour, 1.0f - 1.0f / 65.0f},
      {sixtyFour, "b" + std::string(63, 'a'), 1.0f - 1.0f / 64.0f},
      {sixtyFive, "b" + sixtyFour, 1.0f - 1.0f / 65.0f},  // past 64: through the table
  };
  for (const Case& c : cases) {
    CharacterCodes characters;
    const Codes text = characters.codes(c.text);
    const CharacterCodes::Pattern pattern(characters.codes(c.pattern));
    EXPECT_EQ(characters.similarity(text, pattern.codes()), c.similarity) << c.text << " / " << c.pattern;
    EXPECT_EQ(characters.similarity(text, pattern), c.similarity) << c.text << " / " << c.pattern;
    EXPECT_LE(c.similarity, CharacterCodes::similarityBound(text.size(), pattern.codes().size())) << c.text;
  }
}

TEST(CharacterCodesTest, PatternAndTableAgreeOnManyTexts) {
  // Small alphabets make long shared runs and many ties, where a faulty carry would show.
  std::mt19937 generator(11);
  CharacterCodes characters;
  for (int trial = 0; trial < 20000; ++trial) {
    const std::uint32_t alphabet = 1 + generator() % 5;
    const auto make = [&](std::size_t length) {
      Codes codes(length);
      for (auto& code : codes) code = (generator() % 3 == 0 ? 0x110000u : 97u) + generator() % alphabet;
      return codes;
    };
    const Codes text = make(generator() % 70);
    const Codes patternCodes = make(trial % 4 == 0 ? 62 + generator() % 4 : generator() % 70);
    const CharacterCodes::Pattern pattern(patternCodes);
    const float expected = characters.similarity(text, patternCodes);
    ASSERT_EQ(characters.similarity(text, pattern), expected) << "trial " << trial;
    ASSERT_LE(expected, CharacterCodes::similarityBound(text.size(), patternCodes.size())) << "trial " << trial;
  }
}

}  // namespace character_codes_tests
