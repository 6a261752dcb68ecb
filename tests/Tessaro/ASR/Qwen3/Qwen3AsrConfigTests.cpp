/*
 * Pins down the fixed tables of the speech recognition configuration: language codes and names,
 * prompt tokens, end tokens and error texts. Languages can be looked up in two ways, a lenient one
 * that takes a code or an English name in any case and an exact one that takes the code alone.
 * Loops over allLanguages check that each language survives the trip to text and back, and literal
 * values guard the entries that other code may rely on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "Tessaro/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrError.hpp"

namespace qwen3_asr_config_tests {

using tessaro::Qwen3AsrConfig;
using Language = tessaro::Qwen3AsrConfig::Language;
using testing::ElementsAre;

TEST(Qwen3AsrConfigTest, LenientParserMatchesCodesAndNamesInAnyCase) {
  struct Case {
    const char* text;
    std::optional<Language> language;
  };
  // Only case is forgiven. The whole text must match, so surrounding spaces, a region suffix as in
  // "en-US" and the empty string find nothing.
  const Case cases[] = {
      {"en", Language::english},       {"EN", Language::english},        {"eN", Language::english},
      {"English", Language::english},  {"ENGLISH", Language::english},   {"english", Language::english},
      {"fil", Language::filipino},     {"Filipino", Language::filipino}, {"yue", Language::cantonese},
      {"Cantonese", Language::cantonese}, {"MK", Language::macedonian},
      {" en", std::nullopt},           {"en ", std::nullopt},            {"en-US", std::nullopt},
      {"Klingon", std::nullopt},       {"", std::nullopt},
      // Full lower-casing: the Kelvin sign lowers to "k", so "\u212Ao" reads as "ko".
      {"\u212Ao", Language::korean},
  };
  for (const Case& c : cases) EXPECT_EQ(Qwen3AsrConfig::languageFrom(c.text), c.language) << c.text;
}

TEST(Qwen3AsrConfigTest, RawValuesAreExactAndCasesKeepDeclarationOrder) {
  EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue("en"), Language::english);
  EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue("EN"), std::nullopt);
  EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue("English"), std::nullopt);
  // Checks the order at both ends and at index 2, so that sorting or reordering the languages
  // shows up here.
  const auto& all = Qwen3AsrConfig::allLanguages();
  EXPECT_EQ(all.front(), Language::chinese);
  EXPECT_EQ(all[2], Language::cantonese);
  EXPECT_EQ(all.back(), Language::romanian);
  std::set<std::string_view> codes;
  for (Language language : all) {
    codes.insert(Qwen3AsrConfig::rawValue(language));
    // The exact parser must undo rawValue for each language, and the lenient one must undo
    // englishName; a typing error in either table breaks the trip.
    EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue(Qwen3AsrConfig::rawValue(language)), language);
    EXPECT_EQ(Qwen3AsrConfig::languageFrom(Qwen3AsrConfig::englishName(language)), language);
  }
  // A set drops duplicates, so two languages sharing one code would bring the count below 30.
  EXPECT_EQ(codes.size(), 30u);
  EXPECT_EQ(Qwen3AsrConfig::englishName(Language::persian), "Persian");
  EXPECT_EQ(Qwen3AsrConfig::rawValue(Language::greek), "el");
}

TEST(Qwen3AsrConfigTest, TaskPromptsHaveEightTokensNineForCantoneseAndMacedonian) {
  // The three prompts share their first five tokens and their last two, and only the middle names
  // the language. One token there makes 5 + 1 + 2 = 8; Cantonese and Macedonian need two, which
  // makes 9.
  EXPECT_THAT(Qwen3AsrConfig::taskTokens(Language::english), ElementsAre(3246, 56541, 279, 7461, 311, 6364, 1467, 13));
  EXPECT_THAT(Qwen3AsrConfig::taskTokens(Language::cantonese),
              ElementsAre(3246, 56541, 279, 7461, 311, 56782, 26730, 1467, 13));
  EXPECT_THAT(Qwen3AsrConfig::taskTokens(Language::macedonian),
              ElementsAre(3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13));
  // Goes through all languages, so a new one whose name takes two tokens fails here until it is
  // added to the exception.
  for (Language language : Qwen3AsrConfig::allLanguages()) {
    const bool twoTokens = language == Language::cantonese || language == Language::macedonian;
    EXPECT_EQ(Qwen3AsrConfig::taskTokens(language).size(), twoTokens ? 9u : 8u) << Qwen3AsrConfig::rawValue(language);
  }
}

TEST(Qwen3AsrConfigTest, EndTokensAreTheTurnEndAndTextEnd) {
  EXPECT_TRUE(Qwen3AsrConfig::isEosToken(Qwen3AsrConfig::imEndTokenId));
  EXPECT_TRUE(Qwen3AsrConfig::isEosToken(151643));
  // Being a special token is not enough to end the text: these two must not be taken for an end.
  EXPECT_FALSE(Qwen3AsrConfig::isEosToken(Qwen3AsrConfig::imStartTokenId));
  EXPECT_FALSE(Qwen3AsrConfig::isEosToken(Qwen3AsrConfig::asrTextTokenId));
}

TEST(Qwen3AsrErrorTest, DescriptionsArePrefixAndDetail) {
  using tessaro::Qwen3AsrError;
  // The text from what() belongs to a temporary error that lives until the end of the statement,
  // so it is compared at once and not stored.
  EXPECT_STREQ(Qwen3AsrError::modelNotFound("qwen3_asr_decoder_stateful").what(),
               "Qwen3-ASR model not found: qwen3_asr_decoder_stateful");
  EXPECT_STREQ(Qwen3AsrError::encoderFailed("x").what(), "Audio encoder failed: x");
  EXPECT_STREQ(Qwen3AsrError::decoderFailed("y").what(), "Decoder failed: y");
  EXPECT_EQ(Qwen3AsrError::generationFailed("Empty prompt").errorDescription(), "Generation failed: Empty prompt");
  // This kind carries no detail, so its text has no colon or trailing part.
  EXPECT_EQ(Qwen3AsrError::invalidVocabulary().errorDescription(), "Invalid vocabulary file");
  EXPECT_EQ(Qwen3AsrError::invalidVocabulary().kind(), tessaro::Qwen3AsrErrorCase::invalidVocabulary);
}

}  // namespace qwen3_asr_config_tests
