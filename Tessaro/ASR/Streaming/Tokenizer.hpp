#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaro {

// Turns the end-of-utterance model's token ids into text, from the model folder's "vocab.json"
// (one JSON object: token id in decimal -> SentencePiece piece, U+2581 marking a word start).
// Immutable after construction: decode() may run from any thread.
class Tokenizer {
 public:
  // Reads and parses the file. A missing, unreadable or oversized file, text that is not JSON, a
  // top level that is not an object, or a value that is not a string fails with
  // VocabularyFile::VocabularyFileError saying which: never an empty or partial table. Keys that
  // are not integers stay in vocab() and are left out of idToToken().
  explicit Tokenizer(const std::filesystem::path& vocabPath);

  // The pieces of the ids that have one, in order (others are skipped), U+2581 turned into a
  // space, spaces and tabs trimmed from both ends (line breaks stay).
  std::string decode(const std::vector<std::int64_t>& ids) const;

  const std::map<std::string, std::string>& vocab() const noexcept { return vocab_; }
  const std::unordered_map<std::int64_t, std::string>& idToToken() const noexcept { return idToToken_; }

 private:
  std::map<std::string, std::string> vocab_;
  std::unordered_map<std::int64_t, std::string> idToToken_;
};

}  // namespace tessaro
