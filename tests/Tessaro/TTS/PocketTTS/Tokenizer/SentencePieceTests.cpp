/*
 * Feeds hand-built SentencePiece model bytes to the protobuf reader and to the tokenizer built on
 * it, and compares pieces, token ids and errors with exact values. The wire-level helpers under pb
 * let broken lengths, odd varints and unexpected wire types be spelled out byte by byte. One table
 * drives the reader and, where reading succeeds, the encoder as well. Ids are positions in the
 * model file, counted from 0, so the order of the piece() calls decides the expected ids.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "Tessaro/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"
#include "Tessaro/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "tests/support/ErrorCapture.hpp"
#include "tests/support/PocketTtsFixtures.hpp"

namespace sentence_piece_tests {

namespace {

using tessaro::SentencePieceTokenizer;
using tessaro::SentencePieceProto::ParseError;
using tessaro::SentencePieceProto::ParseErrorCase;
using tessaro::SentencePieceProto::Piece;
using testing_support::SentencePieceModelWriter;
namespace pb = testing_support::protobuf;

// Three bytes but one scalar: piece lengths are counted in scalars, so marker + "ab" has length 3,
// not 5.
const std::string marker = "\xE2\x96\x81";  // U+2581

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// Nine bytes of 0x80 carry a continuation bit and no payload, so the last byte alone sets the
// value, at bit 63: 0x00 gives 0, 0x01 gives 2^63, and 0x81 asks for an eleventh byte, which a
// 64-bit varint cannot have.
std::string tenByteVarint(int last) { return std::string(9, '\x80') + static_cast<char>(last); }

// One model file, what the reader makes of it, and what a text encodes to with it.
struct ReaderCase {
  const char* what;
  std::string model;
  std::variant<std::vector<Piece>, ParseErrorCase> expected;
  // Left at their defaults, text and ids still check something: an empty text must encode to no
  // ids. Rows that expect an error do not use them.
  std::string text = "";
  std::vector<std::int64_t> ids = {};
};

// Encoding puts a marker before the text and picks the split with the highest score total. For
// "ab" with ab = -2 and a, b and the marker at -1, both marker + ab and marker + a + b total -3,
// and the longer last piece gives ids 3, 0. When no split covers the text, the fallback looks up
// single scalars, so "ab?" gives 0, 1, 2 without the question mark or the three-scalar piece.
std::vector<ReaderCase> readerCases() {
  using W = SentencePieceModelWriter;
  // Rows on entry bounds put the lacking bytes right behind the entry: a four-byte score with only
  // "12" inside must fail even though "34" follows, so the limit is the entry's own length and not
  // the end of the model.
  return {
      {"empty file", "", std::vector<Piece>{}, "abc", {}},
      {"word marker in front", W().piece(marker, -1).piece("a", -1).bytes(),
       std::vector<Piece>{{marker, -1}, {"a", -1}}, "a", {0, 1}},
      {"blanks become markers, two in a row stay two", W().piece(marker, -1).piece("a", -1).piece("b", -1).bytes(),
       std::vector<Piece>{{marker, -1}, {"a", -1}, {"b", -1}}, "a  b", {0, 1, 0, 0, 2}},
      {"a character without a piece: the fallback drops it and ignores longer pieces",
       W().piece(marker, -1).piece("a", -1).piece("b", -1).piece(marker + "ab", -1).bytes(),
       std::vector<Piece>{{marker, -1}, {"a", -1}, {"b", -1}, {marker + "ab", -1}}, "ab?", {0, 1, 2}},
      {"duplicate texts: the later id", W().piece(marker, -1).piece("a", -1).piece("a", -4).bytes(),
       std::vector<Piece>{{marker, -1}, {"a", -1}, {"a", -4}}, "a", {0, 2}},
      {"equal totals: the longer last piece", W().piece("ab", -2).piece("a", -1).piece("b", -1).piece(marker, -1).bytes(),
       std::vector<Piece>{{"ab", -2}, {"a", -1}, {"b", -1}, {marker, -1}}, "ab", {3, 0}},
      {"score written as a varint reads as 0",
       W().rawPiece(pb::lengthDelimited(1, "a") + pb::tag(2, 0) + pb::varint(7)).bytes(),
       std::vector<Piece>{{"a", 0}}},
      {"two text fields: the second", W().rawPiece(pb::lengthDelimited(1, "x") + pb::lengthDelimited(1, "y")).bytes(),
       std::vector<Piece>{{"y", 0}}},
      {"other fields are skipped by wire type",
       W().raw(pb::tag(3, 0) + pb::varint(300) + pb::tag(4, 1) + std::string(8, 'z') + pb::tag(1, 5) + "four")
           .rawPiece(pb::tag(3, 0) + pb::varint(1) + pb::lengthDelimited(1, "a") + pb::tag(9, 1) + std::string(8, 'q'))
           .raw(pb::lengthDelimited(2, "normalizer"))
           .bytes(),
       std::vector<Piece>{{"a", 0}}},
      {"an entry without fields", W().rawPiece("").bytes(), std::vector<Piece>{{"", 0}}, "a", {}},
      {"10-byte varint ending 0x01 has bit 63 set", pb::tag(5, 0) + tenByteVarint(0x01), std::vector<Piece>{}},
      {"10-byte length ending 0x00 is 0", pb::tag(1, 2) + tenByteVarint(0x00), std::vector<Piece>{{"", 0}}},
      {"10-byte length ending 0x01 is 2^63, past the end", pb::tag(1, 2) + tenByteVarint(0x01),
       ParseErrorCase::unexpectedEnd},
      {"10-byte varint ending 0x81", pb::tag(5, 0) + tenByteVarint(0x81), ParseErrorCase::invalidData},
      {"varint cut short", pb::tag(5, 0) + bytes({0x80, 0x80}), ParseErrorCase::unexpectedEnd},
      {"wire type 3", pb::tag(7, 3), ParseErrorCase::invalidData},
      {"wire type 4", pb::tag(7, 4), ParseErrorCase::invalidData},
      {"wire type 6", pb::tag(7, 6), ParseErrorCase::invalidData},
      {"wire type 7 inside an entry", W().rawPiece(pb::tag(2, 7)).bytes(), ParseErrorCase::invalidData},
      {"a length past the end", pb::tag(1, 2) + pb::varint(5) + "abc", ParseErrorCase::unexpectedEnd},
      {"a fixed64 past the end", pb::tag(9, 1) + "1234567", ParseErrorCase::unexpectedEnd},
      {"a score past its entry", W().rawPiece(pb::tag(2, 5) + "12").raw("34").bytes(), ParseErrorCase::unexpectedEnd},
      {"a text past its entry", W().rawPiece(pb::tag(1, 2) + pb::varint(3) + "a").raw("bc").bytes(),
       ParseErrorCase::unexpectedEnd},
      {"invalid UTF-8 text", W().piece("a\xC3", -1).bytes(), ParseErrorCase::invalidUtf8},
      {"a surrogate is not UTF-8", W().piece("\xED\xA0\x80", -1).bytes(), ParseErrorCase::invalidUtf8},
      {"precomposed piece, decomposed text (longest piece two scalars)",
       W().piece(marker, -1).piece("\xC3\xA9", -1).piece("xy", -1).bytes(),
       std::vector<Piece>{{marker, -1}, {"\xC3\xA9", -1}, {"xy", -1}}, "e\xCC\x81", {0, 1}},
      {"decomposed piece, precomposed text", W().piece(marker, -1).piece("e\xCC\x81", -1).bytes(),
       std::vector<Piece>{{marker, -1}, {"e\xCC\x81", -1}}, "\xC3\xA9", {0, 1}},
      {"candidates are counted in scalars: one-scalar pieces never span e + U+0301",
       W().piece(marker, -1).piece("\xC3\xA9", -1).bytes(), std::vector<Piece>{{marker, -1}, {"\xC3\xA9", -1}},
       "e\xCC\x81", {0}},
  };
}

}  // namespace

TEST(SentencePieceTest, ReaderAndTokenizerTable) {
  for (const auto& c : readerCases()) {
    SCOPED_TRACE(c.what);
    if (const auto* error = std::get_if<ParseErrorCase>(&c.expected)) {
      const auto failure =
          testing_support::errorThrownBy<ParseError>([&] { tessaro::SentencePieceProto::parse(c.model); });
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->kind(), *error);
      // The tokenizer has to let the reader's error type through and not carry on with an empty
      // vocabulary.
      EXPECT_THROW(SentencePieceTokenizer{c.model}, ParseError);
      continue;
    }
    EXPECT_EQ(tessaro::SentencePieceProto::parse(c.model), std::get<std::vector<Piece>>(c.expected));
    const SentencePieceTokenizer tokenizer(c.model);
    EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.text;
  }
}

// Lookup treats the precomposed and the decomposed é as one key, while lengths count the scalars
// as written. Three pieces therefore give two keys, and the later id 2 replaces 0.
TEST(SentencePieceTest, TokenizerKeepsPiecesIdsAndLongestPieceInScalars) {
  const SentencePieceTokenizer empty("");
  EXPECT_TRUE(empty.pieces().empty());
  EXPECT_EQ(empty.maxPieceLength(), 0u);
  EXPECT_TRUE(empty.encode("hello").empty());
  EXPECT_TRUE(empty.encode("").empty());

  const SentencePieceTokenizer tokenizer(
      SentencePieceModelWriter().piece("e\xCC\x81", -1).piece(marker + "ab", -2).piece("\xC3\xA9", -3).bytes());
  EXPECT_EQ(tokenizer.maxPieceLength(), 3u);  // U+2581 a b; e + U+0301 counts 2
  EXPECT_EQ(tokenizer.pieceToId().size(), 2u);  // both spellings of é share one key, the later id
  EXPECT_EQ(tokenizer.pieceToId().at("\xC3\xA9"), 2);
  EXPECT_EQ(tokenizer.pieceToId().at(marker + "ab"), 1);
  EXPECT_TRUE(tokenizer.encode("").empty());
  EXPECT_EQ(tokenizer.encode("ab"), std::vector<std::int64_t>{1});
  // A tab is no blank: it stays, has no piece, and the one-scalar fallback finds nothing.
  EXPECT_TRUE(tokenizer.encode("ab\t").empty());
}

// For "ab" the path marker, a, b totals NaN and marker, ab totals -10; a comparison with NaN is
// false, so the finite path stays although its score is low. The byte 0xFF cannot occur in UTF-8
// and is read as U+FFFD, which has id 2 here.
TEST(SentencePieceTest, NonFiniteScoresNeverWinAndMalformedTextReadsAsReplacement) {
  const float nan = std::nanf("");
  const SentencePieceTokenizer tokenizer(
      SentencePieceModelWriter().piece(marker, -1).piece("a", nan).piece("\xEF\xBF\xBD", -1).piece("ab", -9).piece("b", -1).bytes());
  EXPECT_EQ(tokenizer.encode("ab"), (std::vector<std::int64_t>{0, 3}));  // the NaN path never improves
  EXPECT_EQ(tokenizer.encode("\xFF"), (std::vector<std::int64_t>{0, 2}));
}

// The byte offset is part of the message but not of equality or hash, so errors with one case and
// different offsets fall together in a set.
TEST(SentencePieceTest, ParseErrorsCompareByCaseAndDescribeWhereReadingStopped) {
  const ParseError a(ParseErrorCase::unexpectedEnd, 3);
  const ParseError b(ParseErrorCase::unexpectedEnd, 9);
  const ParseError c(ParseErrorCase::invalidUtf8, 3);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(std::hash<ParseError>()(a), std::hash<ParseError>()(b));
  const std::unordered_set<ParseError> set = {a, b, c};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_STREQ(a.what(), "The SentencePiece model ends unexpectedly (at byte 3)");
  EXPECT_STREQ(c.what(), "A SentencePiece piece text is not valid UTF-8 (at byte 3)");
  EXPECT_STREQ(ParseError(ParseErrorCase::invalidData, 0).what(),
               "The SentencePiece model holds invalid data (at byte 0)");
}

}  // namespace sentence_piece_tests
