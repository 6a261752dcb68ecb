/*
 * Turns the bytes of a vocabulary file into maps, either keyed by token id or by the key text as
 * written. Both file readers load the bytes through one size-checked helper, and both then go
 * through the same JSON checks, because the id-keyed parse is built on the entry parse. Structural
 * faults throw, while a key that is not an id merely drops out of the id-keyed result.
 */
#include "Tessaro/ASR/VocabularyFile.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tessaro::VocabularyFile {

std::optional<std::int64_t> parseTokenId(std::string_view key) {
  const bool negative = !key.empty() && key.front() == '-';
  const std::string_view digits = (!key.empty() && (key.front() == '+' || negative)) ? key.substr(1) : key;
  // Only one sign is stripped, so "+-7" leaves "-7" and is refused here, as is a lone "-".
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) return magnitude <= largest ? std::optional<std::int64_t>(static_cast<std::int64_t>(magnitude)) : std::nullopt;
  if (magnitude > largest + 1) return std::nullopt;
  // The magnitude 9223372036854775808 has no positive 64-bit counterpart, so the minimum is
  // returned directly; negating it after a cast would overflow.
  return magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

Entries parseEntries(std::string_view bytes) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& error) {
    throw VocabularyFileError(std::string("not valid JSON: ") + error.what());
  }
  if (!json.is_object()) throw VocabularyFileError(std::string("the top-level value is ") + json.type_name() + ", not an object");
  Entries entries;
  for (auto& [key, value] : json.items()) {
    if (!value.is_string()) {
      throw VocabularyFileError("the value of \"" + key + "\" is " + value.type_name() + ", not a string");
    }
    // Members arrive in sorted key order, so the end is the right insertion hint. The text is
    // moved out of the local JSON tree, which is discarded afterwards.
    entries.emplace_hint(entries.end(), key, std::move(value.get_ref<std::string&>()));
  }
  return entries;
}

Vocabulary parse(std::string_view bytes) {
  Vocabulary vocabulary;
  // Keys come in sorted order, so of two keys naming one id ("7", "+7") the later one wins.
  for (auto& [key, piece] : parseEntries(bytes)) {
    if (const auto id = parseTokenId(key)) vocabulary[*id] = std::move(piece);
  }
  return vocabulary;
}

namespace {

std::string readBytes(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error) throw VocabularyFileError("cannot read " + file.string() + ": " + error.message());
  if (size > maxFileBytes) {
    throw VocabularyFileError(file.string() + " holds " + std::to_string(size) + " bytes, more than the " +
                              std::to_string(maxFileBytes) + " a vocabulary may have");
  }
  std::ifstream stream(file, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(stream), {});
  // A stream that failed to open is in the fail state without end-of-file, so it is reported here
  // instead of being parsed as empty text.
  if (!stream && !stream.eof()) throw VocabularyFileError("cannot read " + file.string());
  return bytes;
}

}  // namespace

Vocabulary read(const std::filesystem::path& file) { return parse(readBytes(file)); }

Entries readEntries(const std::filesystem::path& file) { return parseEntries(readBytes(file)); }

}  // namespace tessaro::VocabularyFile
