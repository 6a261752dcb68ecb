/*
 * Builds an id-to-piece table from the vocabulary file once, then turns token ids into text by
 * joining pieces, replacing word markers and trimming.
 */
#include "Tessaro/ASR/Streaming/Tokenizer.hpp"

#include <string_view>

#include "Tessaro/ASR/VocabularyFile.hpp"

namespace tessaro {

namespace {

constexpr std::string_view wordMarker = "\xE2\x96\x81";  // U+2581 in UTF-8

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) : vocab_(VocabularyFile::readEntries(vocabPath)) {
  for (const auto& [key, piece] : vocab_) {
    if (const auto id = VocabularyFile::parseTokenId(key)) idToToken_[*id] = piece;
  }
}

std::string Tokenizer::decode(const std::vector<std::int64_t>& ids) const {
  std::string joined;
  for (const std::int64_t id : ids) {
    if (const auto found = idToToken_.find(id); found != idToToken_.end()) joined += found->second;
  }
  std::string text;
  text.reserve(joined.size());
  // Runs on the joined bytes, so piece borders do not matter: U+2581 "he", "llo", U+2581 "world"
  // becomes " hello world" and is trimmed below.
  for (std::size_t at = 0; at < joined.size();) {
    if (std::string_view(joined).substr(at, wordMarker.size()) == wordMarker) {
      text += ' ';
      at += wordMarker.size();
    } else {
      text += joined[at++];
    }
  }
  const auto first = text.find_first_not_of(" \t");
  // Without this return, substr would throw for text made only of blanks.
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace tessaro
