#pragma once

namespace platform::text {

// Character properties from the Unicode tables (through ICU), per code point. Grouped here so
// every text feature asks the same tables the same way.

// The Unicode general category of a code point (unassigned code points give `unassigned`).
enum class GeneralCategory {
  uppercaseLetter,       // Lu
  lowercaseLetter,       // Ll
  titlecaseLetter,       // Lt
  modifierLetter,        // Lm
  otherLetter,           // Lo
  nonspacingMark,        // Mn
  spacingMark,           // Mc
  enclosingMark,         // Me
  decimalNumber,         // Nd
  letterNumber,          // Nl
  otherNumber,           // No
  connectorPunctuation,  // Pc
  dashPunctuation,       // Pd
  openPunctuation,       // Ps
  closePunctuation,      // Pe
  initialPunctuation,    // Pi
  finalPunctuation,      // Pf
  otherPunctuation,      // Po
  mathSymbol,            // Sm
  currencySymbol,        // Sc
  modifierSymbol,        // Sk
  otherSymbol,           // So
  spaceSeparator,        // Zs
  lineSeparator,         // Zl
  paragraphSeparator,    // Zp
  control,               // Cc
  format,                // Cf
  surrogate,             // Cs
  privateUse,            // Co
  unassigned,            // Cn
};

GeneralCategory generalCategory(char32_t codePoint);

// Groups of general categories.
bool isLetter(char32_t codePoint);          // L: Lu, Ll, Lt, Lm, Lo
bool isMark(char32_t codePoint);            // M: Mn, Mc, Me
bool isNumber(char32_t codePoint);          // N: Nd, Nl, No
bool isAlphanumeric(char32_t codePoint);    // L, M or N: letters, marks and numbers of any script
bool isSpaceSeparator(char32_t codePoint);  // Zs (the space, no-break spaces, em space...)

// Horizontal white space: general category Zs plus the tab; line breaks are not.
bool isHorizontalWhitespace(char32_t codePoint);

// Binary properties (wider than the letter categories: Alphabetic includes letter numbers
// such as Roman numerals and some marks; Uppercase includes circled capitals).
bool isAlphabetic(char32_t codePoint);
bool isUppercase(char32_t codePoint);

}  // namespace platform::text
