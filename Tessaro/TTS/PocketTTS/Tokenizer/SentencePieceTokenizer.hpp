#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Tessaro/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

namespace tessaro {

// Text to token ids of a unigram SentencePiece vocabulary: the best-scoring segmentation of the
// text's Unicode scalars into pieces. Immutable once built; share it freely between threads.
class SentencePieceTokenizer {
 public:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
  };
  // Keyed by the canonical composition (NFC) of each piece text, so canonically equivalent texts
  // find the same piece; looked up by std::string_view without copying.
  using PieceMap = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;

  // Reads the model file's bytes; a SentencePieceProto::ParseError passes through.
  explicit SentencePieceTokenizer(std::string_view modelData);

  // The ids of the text's segmentation. A blank becomes the word marker U+2581 and one marker
  // goes in front; nothing else is normalised. Text that no sequence of pieces covers is
  // encoded one scalar at a time instead, dropping the scalars without a piece. Never fails;
  // malformed UTF-8 reads as U+FFFD.
  std::vector<std::int64_t> encode(std::string_view text) const;

  // Every entry in file order; an id is the index of its piece here.
  const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
  // Piece text to id; of entries with the same text, the later one's id.
  const PieceMap& pieceToId() const { return pieceToId_; }
  // The most Unicode scalars in any piece text; 0 without pieces.
  std::size_t maxPieceLength() const { return maxPieceLength_; }

 private:
  struct Scalars;
  const std::int64_t* find(const Scalars& text, std::size_t from, std::size_t to) const;
  std::vector<std::int64_t> viterbiDecode(const Scalars& text) const;
  std::vector<std::int64_t> fallbackEncode(const Scalars& text) const;

  std::vector<SentencePieceProto::Piece> pieces_;
  PieceMap pieceToId_;
  std::size_t maxPieceLength_ = 0;
};

}  // namespace tessaro
