#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/Error.hpp"

namespace platform::text {

// Why a tokenizer folder cannot be used; the text names the file and the field ("model.type
// \"WordPiece\" is not supported").
class TokenizerError : public Error {
 public:
  using Error::Error;
};

// A tokenizer read from a hub-format folder ("tokenizer.json" and "tokenizer_config.json"),
// for SentencePiece-style tokenizers: model "Unigram" or "BPE"; normalizers NFC, NFKC,
// Lowercase, Strip, Replace (string pattern), Prepend and Sequence; pre-tokenizers Metaspace,
// WhitespaceSplit and Sequence; added tokens matched literally before anything else. The
// post-processor, decoder, truncation and padding do not change the ids of text without special
// tokens and are not read.
//
// Loading is strict: any other type, a malformed field, a duplicate piece or an id out of range
// is a TokenizerError naming it. The files come from a model hub and are untrusted: their sizes
// and nesting are bounded before anything is built. Immutable once loaded; encode from any
// number of threads at once.
class Tokenizer {
 public:
  static constexpr std::uint64_t maxFileBytes = std::uint64_t{32} << 20;
  static constexpr int maxNesting = 64;
  // Largest token id a file may use.
  static constexpr std::int64_t maxTokenId = (std::int64_t{1} << 24) - 1;

  // Reads both files of the folder; a missing or unreadable file is a TokenizerError too.
  static Tokenizer load(const std::filesystem::path& folder);
  static Tokenizer fromJson(std::string_view tokenizerJson, std::string_view configJson);

  // The ids of the text, without special tokens. Never fails: text that no piece covers becomes
  // the unknown token, or nothing when the model has none.
  std::vector<std::int64_t> encode(std::string_view text) const;

  struct Pipeline;

 private:
  explicit Tokenizer(std::shared_ptr<const Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  std::shared_ptr<const Pipeline> pipeline_;
};

}  // namespace platform::text
