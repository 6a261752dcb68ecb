/*
 * Answers questions about single code points from ICU's Unicode tables, without state of its own.
 * Category questions fetch the code point's general category, either translated to the project's
 * enum or as a bit mask tested against a group of categories. The alphabetic and uppercase
 * questions read binary properties instead, which do not coincide with the categories.
 */
#include "Platform/Text/UnicodeProperties.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace platform::text {
namespace {

UChar32 asIcu(char32_t codePoint) { return static_cast<UChar32>(codePoint); }

// The mask has exactly one bit set, the one for the code point's category, so a single AND tests
// membership in several categories.
std::uint32_t categoryMask(char32_t codePoint) { return U_GET_GC_MASK(asIcu(codePoint)); }

}  // namespace

// Translating by name keeps ICU's types and numbering out of the public header; a new enumerator
// needs its own case here.
GeneralCategory generalCategory(char32_t codePoint) {
  switch (u_charType(asIcu(codePoint))) {
    case U_UPPERCASE_LETTER: return GeneralCategory::uppercaseLetter;
    case U_LOWERCASE_LETTER: return GeneralCategory::lowercaseLetter;
    case U_TITLECASE_LETTER: return GeneralCategory::titlecaseLetter;
    case U_MODIFIER_LETTER: return GeneralCategory::modifierLetter;
    case U_OTHER_LETTER: return GeneralCategory::otherLetter;
    case U_NON_SPACING_MARK: return GeneralCategory::nonspacingMark;
    case U_COMBINING_SPACING_MARK: return GeneralCategory::spacingMark;
    case U_ENCLOSING_MARK: return GeneralCategory::enclosingMark;
    case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::decimalNumber;
    case U_LETTER_NUMBER: return GeneralCategory::letterNumber;
    case U_OTHER_NUMBER: return GeneralCategory::otherNumber;
    case U_CONNECTOR_PUNCTUATION: return GeneralCategory::connectorPunctuation;
    case U_DASH_PUNCTUATION: return GeneralCategory::dashPunctuation;
    case U_START_PUNCTUATION: return GeneralCategory::openPunctuation;
    case U_END_PUNCTUATION: return GeneralCategory::closePunctuation;
    case U_INITIAL_PUNCTUATION: return GeneralCategory::initialPunctuation;
    case U_FINAL_PUNCTUATION: return GeneralCategory::finalPunctuation;
    case U_OTHER_PUNCTUATION: return GeneralCategory::otherPunctuation;
    case U_MATH_SYMBOL: return GeneralCategory::mathSymbol;
    case U_CURRENCY_SYMBOL: return GeneralCategory::currencySymbol;
    case U_MODIFIER_SYMBOL: return GeneralCategory::modifierSymbol;
    case U_OTHER_SYMBOL: return GeneralCategory::otherSymbol;
    case U_SPACE_SEPARATOR: return GeneralCategory::spaceSeparator;
    case U_LINE_SEPARATOR: return GeneralCategory::lineSeparator;
    case U_PARAGRAPH_SEPARATOR: return GeneralCategory::paragraphSeparator;
    case U_CONTROL_CHAR: return GeneralCategory::control;
    case U_FORMAT_CHAR: return GeneralCategory::format;
    case U_SURROGATE: return GeneralCategory::surrogate;
    case U_PRIVATE_USE_CHAR: return GeneralCategory::privateUse;
    // Also reached for values above U+10FFFF, which ICU reports as unassigned.
    default: return GeneralCategory::unassigned;
  }
}

bool isLetter(char32_t codePoint) { return (categoryMask(codePoint) & U_GC_L_MASK) != 0; }
bool isMark(char32_t codePoint) { return (categoryMask(codePoint) & U_GC_M_MASK) != 0; }
bool isNumber(char32_t codePoint) { return (categoryMask(codePoint) & U_GC_N_MASK) != 0; }

bool isAlphanumeric(char32_t codePoint) {
  // Marks are included so that a decomposed letter counts throughout: in "e" followed by U+0301,
  // both code points pass.
  return (categoryMask(codePoint) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isSpaceSeparator(char32_t codePoint) { return (categoryMask(codePoint) & U_GC_ZS_MASK) != 0; }

// The tab needs its own test because its category is Cc, not Zs. Line feed is Cc as well and
// U+2028 is Zl, so both give false.
bool isHorizontalWhitespace(char32_t codePoint) { return codePoint == U'\t' || isSpaceSeparator(codePoint); }

// U+2160, the Roman numeral one, is alphabetic here, yet isLetter rejects it because its category
// is Nl.
bool isAlphabetic(char32_t codePoint) { return u_hasBinaryProperty(asIcu(codePoint), UCHAR_ALPHABETIC); }

// Titlecase letters such as U+01C5 are not uppercase, while the circled capital U+24B6 is, despite
// its symbol category.
bool isUppercase(char32_t codePoint) { return u_hasBinaryProperty(asIcu(codePoint), UCHAR_UPPERCASE); }

}  // namespace platform::text
