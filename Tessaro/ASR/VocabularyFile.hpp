#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Runtime/Error.hpp"

// The one reader of the package's token vocabulary files ("parakeet_vocab.json", "vocab.json"):
// one JSON object from token id, written as a signed decimal integer, to the token's text.
namespace tessaro::VocabularyFile {

using Vocabulary = std::map<std::int64_t, std::string>;
// The file's members as written: key text to token text.
using Entries = std::map<std::string, std::string>;

// Files larger than this are refused before they are read.
inline constexpr std::uintmax_t maxFileBytes = std::uintmax_t{64} << 20;

// What went wrong, in words ("the top-level value is an array, not an object").
class VocabularyFileError : public platform::Error {
 public:
  using platform::Error::Error;
};

// The id of a key: an optional sign, then decimal digits, nothing else, within 64 bits.
std::optional<std::int64_t> parseTokenId(std::string_view key);

// Parses a file's bytes. Keys that are not ids are skipped; of two keys naming one id, the
// later one wins. Malformed JSON, a top level that is not an object, or any value that is not
// a string fail with VocabularyFileError: a vocabulary is never silently empty.
Vocabulary parse(std::string_view bytes);

// Reads and parses `file`; an unreadable or oversized file fails with VocabularyFileError too.
Vocabulary read(const std::filesystem::path& file);

// The same checks, keeping every member under its key text, ids or not.
Entries parseEntries(std::string_view bytes);
Entries readEntries(const std::filesystem::path& file);

}  // namespace tessaro::VocabularyFile
