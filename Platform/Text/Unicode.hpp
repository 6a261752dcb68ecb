#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// Text is UTF-8 throughout. Malformed bytes never fail these helpers: they read as U+FFFD.

// Full Unicode lower-casing (root locale), so "ß" stays and "İ" becomes "i̇".
std::string lowercased(std::string_view text);
// Full Unicode upper-casing (root locale), which may lengthen the text: "ß" becomes "SS".
std::string uppercased(std::string_view text);

// True for white space and line breaks: the Unicode White_Space property (tab, line feed,
// vertical tab, form feed, carriage return, space, U+0085, no-break spaces, U+2028, U+2029...).
bool isWhitespaceOrNewline(char32_t codePoint);

// True for the line-break characters: U+000A to U+000D, NEL U+0085, LINE SEPARATOR U+2028 and
// PARAGRAPH SEPARATOR U+2029.
bool isNewline(char32_t codePoint);

// The text without white space and line breaks at both ends.
std::string trimmed(std::string_view text);

// The text without the code points that `drop` accepts at both ends.
std::string trimmedWhere(std::string_view text, bool (*drop)(char32_t));
// The text without horizontal white space (general category Zs and the tab, see
// UnicodeProperties.hpp) at both ends; line breaks stay.
std::string trimmedHorizontalWhitespace(std::string_view text);

// True for decimal digits of any script (general category Nd: "7", "٣", "７"), the digits that
// "\d" matches in a regular expression.
bool isDecimalDigit(char32_t codePoint);

// The numeric value of a code point (Unicode Numeric_Value: "7" is 7, "½" is 0.5, "Ⅻ" is 12),
// absent when it has none.
std::optional<double> numericValue(char32_t codePoint);

// True when the first code point of the text has a numeric value (digits, fractions, Roman
// numerals, CJK numerals...); false for empty text.
bool startsWithNumeric(std::string_view text);

// Decodes the code point at byte `offset`; `length` receives the bytes it takes (at least 1,
// even for a malformed sequence, which decodes as U+FFFD). Requires offset < text.size().
char32_t codePointAt(std::string_view text, std::size_t offset, std::size_t* length = nullptr);

// The text with every malformed UTF-8 sequence replaced by U+FFFD (unchanged when valid).
std::string toValidUtf8(std::string_view text);

// True when the bytes are well-formed UTF-8 (shortest forms, no surrogates, nothing past
// U+10FFFF).
bool isValidUtf8(std::string_view text);

// Canonical composition (NFC): two canonically equivalent texts give the same bytes.
std::string composedForm(std::string_view text);

// Compatibility composition (NFKC): also folds compatibility forms ("ﬁ" to "fi", full-width
// letters to ASCII, "²" to "2").
std::string compatibilityComposedForm(std::string_view text);

// Diacritic-insensitive folding without a locale: canonical decomposition, every non-spacing
// mark (Mn) dropped, then composition, so "Crème" gives "Creme". Letters without a
// decomposition ("ø", "ł") and spacing marks stay.
std::string diacriticFolded(std::string_view text);

// True when canonical composition leaves every text made only of such code points unchanged
// (NFC_Quick_Check Yes and combining class 0; every character below U+0300 is one), so callers
// can skip composedForm for them.
bool isStableUnderComposition(char32_t codePoint);

}  // namespace platform::text
