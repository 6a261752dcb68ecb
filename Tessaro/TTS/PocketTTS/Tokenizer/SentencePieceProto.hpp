#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/Error.hpp"

// The vocabulary of a SentencePiece model file, read from the protobuf wire format by a reader
// of our own: only the piece texts and scores are taken; trainer and normalizer settings are
// skipped and never applied.
namespace tessaro::SentencePieceProto {

struct Piece {
  std::string piece;  // valid UTF-8; empty when the entry has none
  float score = 0;    // 0 when the entry has none
  bool operator==(const Piece&) const = default;
};

enum class ParseErrorCase { invalidData, unexpectedEnd, invalidUtf8 };

// Why a model file does not read. Equal when the cases are equal; the description also names
// the byte offset where reading stopped.
class ParseError : public platform::CaseError<ParseErrorCase> {
 public:
  ParseError(ParseErrorCase kind, std::size_t offset);
  std::size_t offset() const { return offset_; }
  bool operator==(const ParseError& other) const { return kind() == other.kind(); }

 private:
  std::size_t offset_;
};

// Every vocabulary entry of the file, in file order. An empty file has none. Throws ParseError:
// unexpectedEnd for data cut short or a length running past its message, invalidData for the
// group wire types (3, 4) and the undefined ones (6, 7) or a varint longer than 10 bytes,
// invalidUtf8 for a piece text that is not UTF-8.
std::vector<Piece> parse(std::string_view bytes);

}  // namespace tessaro::SentencePieceProto

template <>
struct std::hash<tessaro::SentencePieceProto::ParseError> {
  std::size_t operator()(const tessaro::SentencePieceProto::ParseError& error) const noexcept {
    return static_cast<std::size_t>(error.kind());
  }
};
