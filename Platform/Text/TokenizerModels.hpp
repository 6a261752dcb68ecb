#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The two subword models of SentencePiece-style tokenizers: text of one pre-token to ids.
// Built by the tokenizer.json loader (Tokenizer.hpp), which checks every field first; both are
// immutable once built and may be used from several threads at once.
namespace platform::text {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
};
using PieceIds = std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>;

// The ids of the "<0xAB>" pieces that spell the text's bytes, or none when one is missing.
std::optional<std::vector<std::int64_t>> byteFallbackIds(std::string_view text, const PieceIds& ids);

// Best-score segmentation: the sequence of pieces covering the text whose scores sum highest.
// A character no piece starts with becomes an unknown (scored 10 below the lowest piece), and
// neighbouring unknowns fuse into one; an unknown becomes its byte pieces (with byte fallback,
// when they all exist), else `unkId`, else it is dropped.
class UnigramModel {
 public:
  struct Piece {
    std::string text;
    double score = 0;
  };
  UnigramModel(std::vector<Piece> pieces, std::optional<std::int64_t> unkId, bool byteFallback);
  void encode(std::string_view text, std::vector<std::int64_t>& ids) const;

 private:
  std::vector<double> scores_;
  PieceIds ids_;
  std::size_t longestPieceBytes_ = 0;
  std::optional<std::int64_t> unkId_;
  bool byteFallback_;
  double unknownScore_;
};

// Ranked merges: starting from characters, the adjacent pair with the best (lowest) rank whose
// joined text is a piece is merged until none is left. A character that is not a piece becomes
// its byte pieces (with byte fallback, when they all exist), else the unknown token (neighbours
// fused when `fuseUnknown`), else it is dropped. With `ignoreMerges`, a word that is itself a
// piece is taken whole.
class BpeModel {
 public:
  BpeModel(PieceIds vocabulary, std::vector<std::pair<std::string, std::string>> merges,
           std::optional<std::int64_t> unkId, bool byteFallback, bool fuseUnknown, bool ignoreMerges);
  void encode(std::string_view text, std::vector<std::int64_t>& ids) const;

 private:
  PieceIds vocabulary_;
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& pair) const noexcept {
      return std::hash<std::string>()(pair.first) * 31 + std::hash<std::string>()(pair.second);
    }
  };
  std::unordered_map<std::pair<std::string, std::string>, std::size_t, PairHash> ranks_;
  std::optional<std::int64_t> unkId_;
  bool byteFallback_;
  bool fuseUnknown_;
  bool ignoreMerges_;
};

}  // namespace platform::text
