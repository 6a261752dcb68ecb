#include "Platform/Text/Unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace platform::text {

std::string lowercased(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

bool isWhitespaceOrNewline(char32_t codePoint) {
  return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE);
}

char32_t codePointAt(std::string_view text, std::size_t offset, std::size_t* length) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int32_t>(text.size());
  auto index = static_cast<int32_t>(offset);
  UChar32 c = 0;
  U8_NEXT(bytes, index, size, c);
  if (length) *length = static_cast<std::size_t>(index) - offset;
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!isWhitespaceOrNewline(codePointAt(text, begin, &length))) break;
    begin += length;
  }
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    std::size_t length = 0;
    const bool blank = isWhitespaceOrNewline(codePointAt(text, at, &length));
    at += length;
    if (!blank) end = at;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<double> numericValue(char32_t codePoint) {
  const double value = u_getNumericValue(static_cast<UChar32>(codePoint));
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

std::string composedForm(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfc = icu::Normalizer2::getNFCInstance(status);
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (U_FAILURE(status)) return std::string(text);
  const auto normalised = nfc->normalize(unicode, status);
  std::string result;
  (U_SUCCESS(status) ? normalised : unicode).toUTF8String(result);
  return result;
}

}  // namespace platform::text
