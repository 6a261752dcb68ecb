/*
 * Checks character classification and text transforms from platform::text against fixed expected
 * results. The character predicates take one char32_t, while casing, trimming, validity, folding
 * and composition work on whole UTF-8 strings. The tests share no state and can run in any order.
 * Many rows sit on the border between neighbouring rules, for instance a tab that is horizontal
 * whitespace but not a space separator.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Text/Unicode.hpp"
#include "Platform/Text/UnicodeProperties.hpp"

namespace unicode_properties_tests {

using namespace platform::text;

TEST(UnicodePropertiesTest, GeneralCategoriesAndTheirGroups) {
  struct Case {
    char32_t c;
    GeneralCategory category;
    bool letter, mark, number;
  };
  // Letter, mark and number are the three group flags; the punctuation, symbol, separator and
  // other rows have all of them false. The surrogate is written as a number because a universal
  // character name may not name one in a literal.
  const std::vector<Case> cases = {
      {U'A', GeneralCategory::uppercaseLetter, true, false, false},
      {U'\u00DF', GeneralCategory::lowercaseLetter, true, false, false},     // ß
      {U'\u01C5', GeneralCategory::titlecaseLetter, true, false, false},     // ǅ
      {U'\u02B0', GeneralCategory::modifierLetter, true, false, false},
      {U'\u4E2D', GeneralCategory::otherLetter, true, false, false},         // 中
      {U'\u0301', GeneralCategory::nonspacingMark, false, true, false},
      {U'\u0903', GeneralCategory::spacingMark, false, true, false},
      {U'\u20DD', GeneralCategory::enclosingMark, false, true, false},
      {U'7', GeneralCategory::decimalNumber, false, false, true},
      {U'\u0663', GeneralCategory::decimalNumber, false, false, true},      // Arabic-Indic 3
      {U'\u216B', GeneralCategory::letterNumber, false, false, true},       // Ⅻ
      {U'\u00BD', GeneralCategory::otherNumber, false, false, true},        // ½
      {U'_', GeneralCategory::connectorPunctuation, false, false, false},
      {U'-', GeneralCategory::dashPunctuation, false, false, false},
      {U'(', GeneralCategory::openPunctuation, false, false, false},
      {U')', GeneralCategory::closePunctuation, false, false, false},
      {U'\u00AB', GeneralCategory::initialPunctuation, false, false, false},
      {U'\u00BB', GeneralCategory::finalPunctuation, false, false, false},
      {U'.', GeneralCategory::otherPunctuation, false, false, false},
      {U'+', GeneralCategory::mathSymbol, false, false, false},
      {U'$', GeneralCategory::currencySymbol, false, false, false},
      {U'^', GeneralCategory::modifierSymbol, false, false, false},
      {U'\U0001F600', GeneralCategory::otherSymbol, false, false, false},
      {U' ', GeneralCategory::spaceSeparator, false, false, false},
      {U'\u2028', GeneralCategory::lineSeparator, false, false, false},
      {U'\u2029', GeneralCategory::paragraphSeparator, false, false, false},
      {U'\t', GeneralCategory::control, false, false, false},
      {U'\u200D', GeneralCategory::format, false, false, false},
      {char32_t{0xD800}, GeneralCategory::surrogate, false, false, false},
      {U'\uE000', GeneralCategory::privateUse, false, false, false},
      {U'\U000E0080', GeneralCategory::unassigned, false, false, false},
  };
  for (const auto& c : cases) {
    // The cast prints the code point as a decimal number, as C++20 deletes stream output of
    // char32_t to narrow streams.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(generalCategory(c.c), c.category);
    EXPECT_EQ(isLetter(c.c), c.letter);
    EXPECT_EQ(isMark(c.c), c.mark);
    EXPECT_EQ(isNumber(c.c), c.number);
    // Marks count as alphanumeric here: U+0301 is neither a letter nor a number, yet the expected
    // result is true.
    EXPECT_EQ(isAlphanumeric(c.c), c.letter || c.mark || c.number);
  }
}

TEST(UnicodePropertiesTest, SpacesAlphabeticAndUppercase) {
  for (char32_t c : {U' ', U'\u00A0', U'\u2003', U'\u3000', U'\u202F'}) {
    EXPECT_TRUE(isSpaceSeparator(c));
    EXPECT_TRUE(isHorizontalWhitespace(c));
  }
  EXPECT_TRUE(isHorizontalWhitespace(U'\t'));
  EXPECT_FALSE(isSpaceSeparator(U'\t'));
  // Line breaks are excluded, and so is U+200B, which has no width and is a format character
  // rather than a space.
  for (char32_t c : {U'\n', U'\r', U'\u2028', U'\u0085', U'\u200B'}) EXPECT_FALSE(isHorizontalWhitespace(c));

  EXPECT_TRUE(isAlphabetic(U'\u216B'));   // a letter number is alphabetic, not a letter
  EXPECT_TRUE(isAlphabetic(U'\u00E9'));
  EXPECT_FALSE(isAlphabetic(U'7'));
  EXPECT_FALSE(isAlphabetic(U'"'));
  EXPECT_TRUE(isUppercase(U'J'));
  EXPECT_TRUE(isUppercase(U'\u24B6'));   // Ⓐ: Uppercase property, category So
  EXPECT_FALSE(isUppercase(U'j'));
  EXPECT_FALSE(isUppercase(U'\u01C5'));  // titlecase is not upper case
}

TEST(UnicodePropertiesTest, FullUpperCasingAndHorizontalTrimming) {
  // One character may become two: ß turns into SS. The literal is split because a hex escape takes
  // in as many hex digits as follow, so the e would join \x9F.
  EXPECT_EQ(uppercased("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(uppercased("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
  EXPECT_EQ(uppercased("\xC5\x89"), "\xCA\xBCN");  // ŉ
  EXPECT_EQ(trimmedHorizontalWhitespace(" \t\xC2\xA0 a b \xE2\x80\x83\t"), "a b");
  // A newline is not horizontal whitespace, so it stops the trimming and the spaces inside it
  // stay.
  EXPECT_EQ(trimmedHorizontalWhitespace("\n a \n"), "\n a \n");
  EXPECT_EQ(trimmedHorizontalWhitespace(" \t "), "");
}

TEST(UnicodePropertiesTest, Utf8ValidityAndCompositionStability) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The rejected rows cover a cut-off sequence (C3), overlong forms (C0 AF, E0 80 AF), an encoded
  // surrogate (ED A0 80), a value past U+10FFFF (F4 90 80 80), a lone continuation byte and a
  // five-byte form. F4 8F BF BF is U+10FFFF itself, the last valid one.
  const std::vector<Case> cases = {
      {"", true},           {"abc", true},           {"\xC3\xA9", true},          {"\xF4\x8F\xBF\xBF", true},
      {"\xC3", false},      {"\xC0\xAF", false},     {"\xE0\x80\xAF", false},     {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\x80", false},  {"\xF8\x88\x80\x80\x80", false}, {"a\xE2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);

  for (char32_t c : {U'a', U'\u00E9', U'\u2581', U'\u4E2D'}) EXPECT_TRUE(isStableUnderComposition(c));
  // Each of these can change: U+0301 joins the letter before it, U+0340 and U+212B are replaced by
  // their canonical equivalents, and the vowel U+1161 joins a leading Hangul consonant.
  for (char32_t c : {U'\u0301', U'\u0340', U'\u212B', U'\u1161'}) EXPECT_FALSE(isStableUnderComposition(c));
}

TEST(UnicodePropertiesTest, DiacriticFoldingAndCompatibilityComposition) {
  struct Case {
    std::string text;
    std::string folded;
  };
  const std::vector<Case> cases = {
      {"Cr\u00E8me br\u00FBl\u00E9e", "Creme brulee"},
      {"Cre\u0300me", "Creme"},           // decomposed input folds the same way
      {"\u00C5ngstr\u00F6m", "Angstrom"},
      {"\u00F8 \u0142", "\u00F8 \u0142"},  // no decomposition: stays
      {"Stra\u00DFe", "Stra\u00DFe"},
      {"\u1EC7", "e"},                     // two marks on one letter
      {"plain-text 42", "plain-text 42"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(diacriticFolded(c.text), c.folded) << c.text;

  // Compatibility mapping rewrites the ligature to fi, the superscript to 2 and the fullwidth
  // letter to A.
  EXPECT_EQ(compatibilityComposedForm("\uFB01x\u00B2 \uFF21"), "fix2 A");
  EXPECT_EQ(compatibilityComposedForm("e\u0301"), "\u00E9");
  EXPECT_EQ(composedForm("\uFB01"), "\uFB01");  // canonical composition keeps compatibility forms

  for (char32_t c : {U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u2028', U'\u2029'}) EXPECT_TRUE(isNewline(c)) << int(c);
  for (char32_t c : {U'\t', U' ', U'\u00A0', U'a'}) EXPECT_FALSE(isNewline(c)) << int(c);
}

}  // namespace unicode_properties_tests
