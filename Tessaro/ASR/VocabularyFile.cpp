#include "Tessaro/ASR/VocabularyFile.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tessaro::VocabularyFile {

std::optional<std::int64_t> parseTokenId(std::string_view key) {
  const bool negative = !key.empty() && key.front() == '-';
  std::string_view digits = (!key.empty() && (key.front() == '+' || negative)) ? key.substr(1) : key;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // Parsed with the sign so that the most negative id still fits.
  const std::string signedDigits = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), id);
  if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return id;
}

Vocabulary parse(std::string_view bytes) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& error) {
    throw VocabularyFileError(std::string("not valid JSON: ") + error.what());
  }
  if (!json.is_object()) throw VocabularyFileError(std::string("the top-level value is ") + json.type_name() + ", not an object");
  Vocabulary vocabulary;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) {
      throw VocabularyFileError("the value of \"" + key + "\" is " + value.type_name() + ", not a string");
    }
    if (const auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
  }
  return vocabulary;
}

Vocabulary read(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error) throw VocabularyFileError("cannot read " + file.string() + ": " + error.message());
  if (size > maxFileBytes) {
    throw VocabularyFileError(file.string() + " holds " + std::to_string(size) + " bytes, more than the " +
                              std::to_string(maxFileBytes) + " a vocabulary may have");
  }
  std::ifstream stream(file, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(stream), {});
  if (!stream && !stream.eof()) throw VocabularyFileError("cannot read " + file.string());
  return parse(bytes);
}

}  // namespace tessaro::VocabularyFile
