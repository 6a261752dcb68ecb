/*
 * Walks the protobuf wire format by hand and collects the vocabulary entries of a SentencePiece
 * model. parse runs one Reader over the whole input and hands the byte range of each entry to
 * parsePiece, which runs a second Reader over just that range. Both index the same byte array with
 * absolute offsets, so an error inside an entry still names its position in the file. Fields with
 * another number or wire type are stepped over, and the first ParseError ends the whole parse.
 */
#include "Tessaro/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

#include <cstdint>
#include <cstring>

#include "Platform/Text/Unicode.hpp"

namespace tessaro::SentencePieceProto {
namespace {

const char* describe(ParseErrorCase kind) {
  switch (kind) {
    case ParseErrorCase::invalidData: return "The SentencePiece model holds invalid data";
    case ParseErrorCase::unexpectedEnd: return "The SentencePiece model ends unexpectedly";
    case ParseErrorCase::invalidUtf8: return "A SentencePiece piece text is not valid UTF-8";
  }
  // Reached only for a kind outside the named values. The switch has no default, so a compiler can
  // warn when a new case is left out.
  return "The SentencePiece model does not read";
}

enum WireType : std::uint64_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

struct Tag {
  std::uint64_t field;
  std::uint64_t wireType;
};

// Reads one message's fields between `offset` and `end` of the file's bytes.
class Reader {
 public:
  Reader(const unsigned char* bytes, std::size_t offset, std::size_t end) : bytes_(bytes), offset_(offset), end_(end) {}

  bool atEnd() const { return offset_ >= end_; }
  std::size_t offset() const { return offset_; }

  // Little-endian groups of 7 bits; the 10th byte gives only bit 63 and must end the varint.
  std::uint64_t readVarint() {
    std::uint64_t value = 0;
    for (int k = 0; k < 10; ++k) {
      if (offset_ >= end_) throw ParseError(ParseErrorCase::unexpectedEnd, offset_);
      const unsigned char byte = bytes_[offset_++];
      // Nine groups have filled bits 0 to 62, so one bit of room is left.
      if (k == 9) {
        if (byte & 0x80) throw ParseError(ParseErrorCase::invalidData, offset_ - 1);
        return value | (std::uint64_t{byte & 1u} << 63);
      }
      // Earlier groups are the lower ones: the bytes AC 02 give 0x2C = 44, then 2 << 7 = 256,
      // together 300.
      value |= std::uint64_t{byte & 0x7Fu} << (7 * k);
      if (!(byte & 0x80)) break;
    }
    return value;
  }

  Tag readTag() {
    const std::uint64_t key = readVarint();
    // The low three bits are the wire type, the rest the field number: key 0x0A is field 1,
    // length-delimited, and 0x15 is field 2, fixed32.
    return {key >> 3, key & 7};
  }

  // The next `count` bytes, as [start, start + count); running past the message end fails.
  std::size_t take(std::uint64_t count) {
    // Compared with the bytes left, not as offset_ + count, which a huge 64-bit length could wrap
    // around. The subtraction cannot wrap, because offset_ stays at or below end_.
    if (count > end_ - offset_) throw ParseError(ParseErrorCase::unexpectedEnd, offset_);
    const std::size_t start = offset_;
    offset_ += static_cast<std::size_t>(count);
    return start;
  }

  // A length-delimited field's contents, as [start, end).
  std::pair<std::size_t, std::size_t> readLengthDelimited() {
    const std::uint64_t length = readVarint();
    const std::size_t start = take(length);
    return {start, offset_};
  }

  float readFloat32() {
    const unsigned char* at = bytes_ + take(4);
    // Built from the least significant byte up, so the value does not depend on the host's byte
    // order.
    const std::uint32_t bits = std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
                               std::uint32_t{at[3]} << 24;
    float value;
    // Copies the bit pattern, which a pointer cast could not do within the aliasing rules. NaN and
    // infinite scores pass through unchecked.
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // The value is dropped but must still be measured, since the next tag starts right behind it.
  void skip(std::uint64_t wireType) {
    switch (wireType) {
      case varint: readVarint(); return;
      case fixed64: take(8); return;
      case lengthDelimited: readLengthDelimited(); return;
      case fixed32: take(4); return;
      default: throw ParseError(ParseErrorCase::invalidData, offset_);  // groups (3, 4) and 6, 7
    }
  }

 private:
  const unsigned char* bytes_;
  std::size_t offset_;
  std::size_t end_;
};

// One vocabulary entry: field 1 is the text (the last one counts), field 2 the score.
Piece parsePiece(const unsigned char* bytes, std::size_t start, std::size_t end) {
  Reader reader(bytes, start, end);
  Piece piece;
  while (!reader.atEnd()) {
    const Tag tag = reader.readTag();
    if (tag.field == 1 && tag.wireType == lengthDelimited) {
      const auto [from, to] = reader.readLengthDelimited();
      const std::string_view text(reinterpret_cast<const char*>(bytes) + from, to - from);
      // Each occurrence of the text is checked, even one that a later field 1 replaces. The offset
      // reported is the start of the text, not the faulty byte.
      if (!platform::text::isValidUtf8(text)) throw ParseError(ParseErrorCase::invalidUtf8, from);
      piece.piece.assign(text);
    } else if (tag.field == 2 && tag.wireType == fixed32) {
      piece.score = reader.readFloat32();
    } else {
      reader.skip(tag.wireType);
    }
  }
  return piece;
}

}  // namespace

ParseError::ParseError(ParseErrorCase kind, std::size_t offset)
    : CaseError(kind, std::string(describe(kind)) + " (at byte " + std::to_string(offset) + ")"), offset_(offset) {}

std::vector<Piece> parse(std::string_view data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  Reader reader(bytes, 0, data.size());
  std::vector<Piece> pieces;
  while (!reader.atEnd()) {
    const Tag tag = reader.readTag();
    if (tag.field == 1 && tag.wireType == lengthDelimited) {
      const auto [start, end] = reader.readLengthDelimited();
      pieces.push_back(parsePiece(bytes, start, end));
    } else {
      reader.skip(tag.wireType);
    }
  }
  return pieces;
}

}  // namespace tessaro::SentencePieceProto
