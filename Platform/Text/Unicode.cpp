/*
 * Implements the UTF-8 text helpers in two styles. Scanning functions step through the bytes one
 * code point at a time with a shared decoder, while case mapping and normalisation convert the
 * whole text to an ICU string, transform it and convert it back. The well-formedness check does
 * neither and tests byte ranges directly. No function keeps state between calls.
 */
#include "Platform/Text/Unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Platform/Text/IcuStrings.hpp"
#include "Platform/Text/UnicodeProperties.hpp"

namespace platform::text {

// The root locale keeps the result independent of the user's language: "I" becomes "i" even on a
// Turkish system.
std::string lowercased(std::string_view text) { return utf8Of(unicodeOf(text).toLower(icu::Locale::getRoot())); }

std::string uppercased(std::string_view text) { return utf8Of(unicodeOf(text).toUpper(icu::Locale::getRoot())); }

bool isWhitespaceOrNewline(char32_t codePoint) {
  return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE);
}

bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

char32_t codePointAt(std::string_view text, std::size_t offset, std::size_t* length) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // ICU's macro indexes with int32_t, so the text size and the offset must fit in that type.
  const auto size = static_cast<int32_t>(text.size());
  auto index = static_cast<int32_t>(offset);
  UChar32 c = 0;
  U8_NEXT(bytes, index, size, c);
  if (length) *length = static_cast<std::size_t>(index) - offset;
  // ICU reports an ill-formed sequence as a negative value. After this mapping it looks the same
  // as a real U+FFFD in the text; a caller that must tell them apart has to compare the bytes.
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string trimmed(std::string_view text) { return trimmedWhere(text, isWhitespaceOrNewline); }

std::string trimmedWhere(std::string_view text, bool (*drop)(char32_t)) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!drop(codePointAt(text, begin, &length))) break;
    begin += length;
  }
  // `end` moves only past kept code points, so inner matches survive: trimming spaces from "  a b
  // " gives begin 2 and end 5, hence "a b". When everything is dropped, `end` stays at `begin` and
  // the result is empty.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    std::size_t length = 0;
    const bool dropped = drop(codePointAt(text, at, &length));
    at += length;
    if (!dropped) end = at;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string trimmedHorizontalWhitespace(std::string_view text) { return trimmedWhere(text, isHorizontalWhitespace); }

bool isDecimalDigit(char32_t codePoint) { return u_isdigit(static_cast<UChar32>(codePoint)); }

std::optional<double> numericValue(char32_t codePoint) {
  const double value = u_getNumericValue(static_cast<UChar32>(codePoint));
  // ICU signals "no value" with a sentinel number, so the digit zero still counts as having a
  // value.
  if (value == U_NO_NUMERIC_VALUE) return std::nullopt;
  return value;
}

bool startsWithNumeric(std::string_view text) {
  return !text.empty() && numericValue(codePointAt(text, 0)).has_value();
}

std::string toValidUtf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const auto codePoint = codePointAt(text, at, &length);
    // A genuine U+FFFD is spelled EF BF BD and is copied as it stands; any other bytes that decode
    // to it are ill-formed. Each such sequence grows or shrinks to three bytes, so the result may
    // outgrow the reserved size.
    const bool malformed = codePoint == U'\uFFFD' && text.compare(at, length, "\xEF\xBF\xBD") != 0;
    if (malformed) {
      valid += "\xEF\xBF\xBD";
    } else {
      valid.append(text, at, length);
    }
    at += length;
  }
  return valid;
}

namespace {

using NormalizerGetter = const icu::Normalizer2* (*)(UErrorCode&);

// The text through one of ICU's normalisers; unchanged when ICU cannot provide it.
icu::UnicodeString normalised(const icu::UnicodeString& unicode, NormalizerGetter getter) {
  UErrorCode status = U_ZERO_ERROR;
  // The instance is a singleton owned by ICU and must not be deleted.
  const auto* normalizer = getter(status);
  if (U_FAILURE(status)) return unicode;
  auto result = normalizer->normalize(unicode, status);
  return U_SUCCESS(status) ? result : unicode;
}

}  // namespace

std::string composedForm(std::string_view text) {
  return utf8Of(normalised(unicodeOf(text), icu::Normalizer2::getNFCInstance));
}

std::string compatibilityComposedForm(std::string_view text) {
  return utf8Of(normalised(unicodeOf(text), icu::Normalizer2::getNFKCInstance));
}

std::string diacriticFolded(std::string_view text) {
  // Decomposing first splits "é" into "e" and U+0301, so the accent can be dropped alone. The
  // final composition rejoins what decomposition also split, such as Hangul syllables.
  const auto decomposed = normalised(unicodeOf(text), icu::Normalizer2::getNFDInstance);
  icu::UnicodeString kept;
  for (int32_t at = 0; at < decomposed.length();) {
    const UChar32 c = decomposed.char32At(at);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
    // Code points above U+FFFF take two UTF-16 units, so a step of one would land inside a
    // surrogate pair.
    at += U16_LENGTH(c);
  }
  return utf8Of(normalised(kept, icu::Normalizer2::getNFCInstance));
}

bool isValidUtf8(std::string_view text) {
  // The well-formed byte sequences of the Unicode standard (table 3-7).
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const auto inRange = [&](std::size_t at, unsigned low, unsigned high) {
    return at < size && bytes[at] >= low && bytes[at] <= high;
  };
  for (std::size_t at = 0; at < size;) {
    const unsigned lead = bytes[at];
    if (lead < 0x80) {
      ++at;
      continue;
    }
    // Only the second byte's range depends on the lead byte: E0 needs A0 or more and F0 needs 90
    // or more, since lower values would be overlong forms. Later bytes are always 80 to BF.
    unsigned low = 0x80, high = 0xBF;
    std::size_t trail = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trail = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trail = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      // Stray continuation bytes, the overlong leads C0 and C1, and F5 to FF end up here.
      return false;
    }
    if (!inRange(at + 1, low, high)) return false;
    for (std::size_t k = 2; k <= trail; ++k) {
      if (!inRange(at + k, 0x80, 0xBF)) return false;
    }
    at += trail + 1;
  }
  return true;
}

bool isStableUnderComposition(char32_t codePoint) {
  if (codePoint < 0x300) return true;
  const auto c = static_cast<UChar32>(codePoint);
  // Both tests are needed: a mark with a non-zero combining class can pass the quick check and
  // still be reordered among neighbouring marks.
  return u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) == UNORM_YES && u_getCombiningClass(c) == 0;
}

}  // namespace platform::text
