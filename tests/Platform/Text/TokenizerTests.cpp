/*
 * Builds small tokenizer.json documents in memory, loads them through Tokenizer::fromJson() and
 * compares the resulting ids or error texts. Two builders supply a valid Unigram and a valid BPE
 * model, and the tests change one setting at a time on a copy. The expected ids refer to the piece
 * tables in those builders, so a change of order or score there alters the expectations below. The
 * last test reads the same model from a folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/Text/Tokenizer.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace tokenizer_tests {

using platform::text::Tokenizer;
using platform::text::TokenizerError;
using testing::HasSubstr;
using Json = nlohmann::json;
using Ids = std::vector<std::int64_t>;

namespace {

// Turns spaces into the ▁ marker and puts one before the text, so "tovin a" is matched as
// ▁tovin▁a.
const Json metaspace = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}};

// Unigram pieces, id: text (score). Segmentations worked out by hand in the tests below.
//  0 <unk> (0)   1 ▁ (-2)   2 ▁t (-3)   3 o (-2)   4 vin (-4)   5 ▁tovin (-5)
//  6 v (-3)      7 i (-3)   8 n (-3)    9 ▁a (-3)  10 a (-2)
Json unigram() {
  // A piece's id is its index in this array. Json::array() is spelled out because a braced list of
  // pairs that start with a string would become a JSON object.
  const Json vocab = Json::array({Json::array({"<unk>", 0.0}), Json::array({"\u2581", -2.0}), Json::array({"\u2581t", -3.0}),
                                  Json::array({"o", -2.0}), Json::array({"vin", -4.0}), Json::array({"\u2581tovin", -5.0}),
                                  Json::array({"v", -3.0}), Json::array({"i", -3.0}), Json::array({"n", -3.0}),
                                  Json::array({"\u2581a", -3.0}), Json::array({"a", -2.0})});
  return {{"version", "1.0"},
          {"added_tokens", Json::array()},
          {"normalizer", nullptr},
          {"pre_tokenizer", metaspace},
          {"post_processor", {{"type", "TemplateProcessing"}}},
          {"decoder", metaspace},
          {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}, {"byte_fallback", false}}}};
}

// BPE pieces with merges ranked in order, written in both forms.
Json bpe() {
  // Here ids are given explicitly. <0x78> is the byte piece for "x", the only one, so other
  // unknown characters have no byte fallback.
  const Json vocab = {{"<unk>", 0}, {"\u2581", 1}, {"t", 2},   {"o", 3},  {"v", 4},        {"i", 5},       {"n", 6},
                      {"\u2581t", 7}, {"vi", 8},  {"vin", 9}, {"\u2581to", 10}, {"\u2581tovin", 11}, {"a", 12}, {"<0x78>", 13}};
  // The position is the rank, and an earlier merge wins. The last one, o v, does not apply in the
  // tests below because v i comes first.
  const Json merges = Json::array({"\u2581 t", "v i", Json::array({"vi", "n"}), "\u2581t o", Json::array({"\u2581to", "vin"}), "o v"});
  return {{"normalizer", nullptr},
          {"pre_tokenizer", metaspace},
          {"model",
           {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}, {"unk_token", "<unk>"}, {"byte_fallback", true},
            {"fuse_unk", true}, {"dropout", nullptr}, {"continuing_subword_prefix", nullptr}}}};
}

// Goes through dump() so that the text parser is tested too, not just the checks on parsed values.
Tokenizer load(const Json& tokenizer, const std::string& config = "{}") { return Tokenizer::fromJson(tokenizer.dump(), config); }

// Returns the error text, or "loaded" if nothing failed, so that a missing error shows up as a
// readable mismatch. Other exception types pass through and fail the test.
std::string loadFailure(const Json& tokenizer, const std::string& config = "{}") {
  try {
    load(tokenizer, config);
  } catch (const TokenizerError& error) {
    return error.what();
  }
  return "loaded";
}

struct EncodeCase {
  std::string text;
  Ids ids;
};

void expectEncodings(const Tokenizer& tokenizer, const std::vector<EncodeCase>& cases) {
  // Prints the input with the failure, since one call checks many texts.
  for (const auto& c : cases) EXPECT_EQ(tokenizer.encode(c.text), c.ids) << testing::PrintToString(c.text);
}

}  // namespace

TEST(TokenizerTest, UnigramPicksTheBestScoringSegmentation) {
  // The scores of the pieces are added up and the highest total wins. "tovi" has no piece for the
  // whole word, and no lone t exists, so it must begin with ▁t: -3 - 2 - 3 - 3 = -11.
  expectEncodings(load(unigram()), {
                                       {"tovin a", {5, 9}},     // ▁tovin (-5) beats ▁t o vin (-9); ▁a (-3) beats ▁ a (-4)
                                       {"tovi", {2, 3, 6, 7}},  // ▁t o v i
                                       {"tovin  a", {5, 1, 9}}, // the second space stays a word marker of its own
                                       {"x", {1, 0}},           // ▁, then the unknown character
                                       {"xyz", {1, 0}},         // neighbouring unknowns fuse
                                       {"oxa", {1, 3, 0, 10}},
                                       {"", {}},
                                   });
}

TEST(TokenizerTest, UnigramByteFallbackAndMissingUnknown) {
  Json withBytes = unigram();
  // Appended as the twelfth piece, so its id is 11.
  withBytes["model"]["vocab"].push_back(Json::array({"<0x78>", -1.0}));
  withBytes["model"]["byte_fallback"] = true;
  expectEncodings(load(withBytes), {{"x", {1, 11}}, {"xy", {1, 0}} /* no piece for 0x79: the whole stretch is unknown */});

  Json withoutUnknown = unigram();
  // A null unk_id is valid and means that there is no unknown piece.
  withoutUnknown["model"]["unk_id"] = nullptr;
  expectEncodings(load(withoutUnknown), {{"oxa", {1, 3, 10}}});  // nothing to stand for "x": dropped
}

TEST(TokenizerTest, AddedTokensAreMatchedFirst) {
  Json tokenizer = unigram();
  tokenizer["added_tokens"] = Json::array({{{"id", 12}, {"content", "[X]"}, {"special", true}}, {{"id", 13}, {"content", "[X]!"}}});
  // The longer token wins where both match: "[X]!" gives 13, not 12 and an unknown "!". Text after
  // a token is marked afresh, so the "a" becomes ▁a, id 9, and a space already there is not marked
  // twice.
  expectEncodings(load(tokenizer), {{"tovin[X]a", {5, 12, 9}}, {"[X]![X]", {13, 12}}, {"[X] a", {12, 9}}});

  tokenizer["pre_tokenizer"]["prepend_scheme"] = "first";  // only the text's start gets the marker
  // The "a" after the token no longer gets a marker, so it is the plain piece 10 instead of 9.
  expectEncodings(load(tokenizer), {{"tovin[X]a", {5, 12, 10}}});
  tokenizer["pre_tokenizer"].erase("prepend_scheme");
  // With prepend_scheme absent, this setting decides: false leaves even the start of the text
  // unmarked.
  tokenizer["pre_tokenizer"]["add_prefix_space"] = false;
  expectEncodings(load(tokenizer), {{"a", {10}}});
}

TEST(TokenizerTest, NormalizersAndPreTokenizers) {
  Json tokenizer = unigram();
  tokenizer["normalizer"] = {{"type", "Sequence"},
                             {"normalizers",
                              {{{"type", "NFKC"}},
                               {{"type", "Lowercase"}},
                               {{"type", "Replace"}, {"pattern", {{"String", "-"}}}, {"content", " "}},
                               {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}}}};
  // The steps run in order: full-width letters become TOVIN-A, then tovin-a, then "tovin a", and
  // Strip removes the outer spaces. A space left at the end would have added a ▁ piece.
  expectEncodings(load(tokenizer), {{" \uFF34\uFF2F\uFF36\uFF29\uFF2E-A ", {5, 9}}});

  // The marker put in by normalizers instead of a Metaspace step: one pre-token, same pieces.
  tokenizer["normalizer"] = {{"type", "Sequence"},
                             {"normalizers",
                              {{{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}},
                               {{"type", "Prepend"}, {"prepend", "\u2581"}}}}};
  tokenizer["pre_tokenizer"] = nullptr;
  // Empty text gives no ids at all, even though Prepend would put a marker in front of it.
  expectEncodings(load(tokenizer), {{"tovin a", {5, 9}}, {"", {}}});

  tokenizer["normalizer"] = {{"type", "NFC"}};
  tokenizer["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {{{"type", "WhitespaceSplit"}}, metaspace}}};
  // WhitespaceSplit drops the spaces and the tab, and Metaspace then marks each word. Extra white
  // space therefore leaves no ▁ piece behind, unlike the double space in the plain Unigram test.
  expectEncodings(load(tokenizer), {{" tovin\t a ", {5, 9}}});
}

TEST(TokenizerTest, BpeMergesByRank) {
  // At each step the adjacent pair with the lowest rank is joined, until no listed pair is left.
  // Characters without a piece fall back to bytes first and to the unknown piece after that.
  expectEncodings(load(bpe()), {
                                   {"tovin", {11}},   // ▁ t → ▁t, v i → vi, vi n → vin, ▁t o → ▁to, ▁to vin
                                   {"tovi", {10, 8}}, // no merge joins ▁to and vi
                                   {"x", {1, 13}},    // byte fallback
                                   {"yz", {1, 0}},    // no byte pieces: one fused unknown
                                   {"", {}},
                               });
  Json unfused = bpe();
  unfused["model"]["fuse_unk"] = false;
  // Without fusing, y and z each give an unknown id of their own.
  expectEncodings(load(unfused), {{"yz", {1, 0, 0}}});
  Json whole = bpe();
  whole["model"]["ignore_merges"] = true;
  whole["model"]["merges"] = Json::array();
  // The marked word is looked up as a whole first: ▁tovin is a piece. ▁tovi is not, and with no
  // merges left it stays split into its five characters.
  expectEncodings(load(whole), {{"tovin", {11}}, {"tovi", {1, 2, 3, 4, 5}}});
}

// Each faulty document must be refused with a message that starts with the file name and the path
// of the bad value, so that a user can find it.
TEST(TokenizerTest, StrictLoadingNamesWhatIsWrong) {
  struct Case {
    std::string name;
    Json tokenizer;
    std::string message;
  };
  // Takes the document by value, so each case edits a copy of its own. The JSON pointer may
  // replace a value or add a missing one.
  const auto edited = [](Json json, const Json::json_pointer& at, Json value) {
    json[at] = std::move(value);
    return json;
  };
  Json duplicate = unigram();
  // Index 3 was "o"; it now repeats the piece at index 2, and the error names the later place.
  duplicate["model"]["vocab"][3][0] = "\u2581t";
  Json noModel = unigram();
  noModel.erase("model");
  // Edge values sit right at the limits: with 11 pieces the valid ids are 0 to 10, so 11 is the
  // first bad one. In the "bpe id" case "a" takes the id of "o", and "o" is blamed because the
  // JSON library writes keys in sorted order, so "a" is read first.
  const std::vector<Case> cases = {
      {"model type", edited(unigram(), "/model/type"_json_pointer, "WordPiece"), ".model.type \"WordPiece\" is not supported"},
      {"normalizer", edited(unigram(), "/normalizer"_json_pointer, {{"type", "BertNormalizer"}}),
       ".normalizer.type \"BertNormalizer\" is not supported"},
      {"nested normalizer",
       edited(unigram(), "/normalizer"_json_pointer, {{"type", "Sequence"}, {"normalizers", {{{"type", "NFC"}}, {{"type", "NFD"}}}}}),
       ".normalizer.normalizers[1].type \"NFD\" is not supported"},
      {"regex", edited(unigram(), "/normalizer"_json_pointer, {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}}),
       ".normalizer.pattern.Regex is not supported"},
      {"pre-tokenizer", edited(unigram(), "/pre_tokenizer"_json_pointer, {{"type", "ByteLevel"}}),
       ".pre_tokenizer.type \"ByteLevel\" is not supported"},
      {"replacement", edited(unigram(), "/pre_tokenizer/replacement"_json_pointer, "__"), ".pre_tokenizer.replacement must be one character"},
      {"scheme", edited(unigram(), "/pre_tokenizer/prepend_scheme"_json_pointer, "sometimes"), ".pre_tokenizer.prepend_scheme \"sometimes\""},
      {"duplicate piece", duplicate, ".model.vocab[3] repeats the piece \"\u2581t\""},
      {"unk id", edited(unigram(), "/model/unk_id"_json_pointer, 11), ".model.unk_id 11 is out of range for 11 pieces"},
      {"negative unk id", edited(unigram(), "/model/unk_id"_json_pointer, -1), ".model.unk_id -1 is out of range"},
      {"fractional unk id", edited(unigram(), "/model/unk_id"_json_pointer, 1.5), ".model.unk_id must be a whole number"},
      {"pair", edited(unigram(), "/model/vocab/1"_json_pointer, Json::array({"a"})), ".model.vocab[1] must be a [piece, score] pair"},
      {"byte fallback", edited(unigram(), "/model/byte_fallback"_json_pointer, "yes"), ".model.byte_fallback must be true or false"},
      {"no model", noModel, ".model is missing"},
      {"added id", edited(unigram(), "/added_tokens"_json_pointer, {{{"id", 16777216}, {"content", "[X]"}}}),
       ".added_tokens[0].id 16777216 is out of range"},
      {"bpe id", edited(bpe(), "/model/vocab/a"_json_pointer, 3), ".model.vocab.\"o\" repeats the id 3"},
      {"bpe merge", edited(bpe(), "/model/merges/0"_json_pointer, "\u2581t"), ".model.merges[0] \"\u2581t\" is not two pieces"},
      {"bpe unk", edited(bpe(), "/model/unk_token"_json_pointer, "[UNK]"), ".model.unk_token \"[UNK]\" is not in the vocabulary"},
      {"bpe dropout", edited(bpe(), "/model/dropout"_json_pointer, 0.1), ".model.dropout is not supported"},
      {"bpe prefix", edited(bpe(), "/model/continuing_subword_prefix"_json_pointer, "##"), ".model.continuing_subword_prefix is not supported"},
  };
  // Compares only the start, so a message may go on with more detail.
  for (const auto& c : cases) EXPECT_THAT(loadFailure(c.tokenizer), testing::StartsWith("tokenizer.json: " + c.message)) << c.name;

  EXPECT_EQ(loadFailure(unigram(), "[]"), "tokenizer_config.json: the top-level value must be an object");
  // The parser's own error is kept, with the file name put in front.
  EXPECT_THAT(loadFailure(unigram(), "{"), testing::StartsWith("tokenizer_config.json: [json.exception.parse_error"));
  // Calls fromJson() directly, because broken text cannot be produced by dumping a Json value.
  EXPECT_THROW(Tokenizer::fromJson("[1", "{}"), TokenizerError);
  // A BPE vocabulary naming one piece twice (the JSON object keeps only one of them).
  std::string repeated = bpe().dump();
  // Edited as text, since a Json object cannot hold a key twice. The 6 characters are "a":12 as
  // dump() writes it, without spaces. The second id, 14, is unused, so the repeated key is the
  // only thing wrong.
  repeated.replace(repeated.find("\"a\":12"), 6, "\"a\":12,\"a\":14");
  try {
    Tokenizer::fromJson(repeated, "{}");
    ADD_FAILURE() << "a repeated piece loaded";
  } catch (const TokenizerError& error) {
    EXPECT_THAT(error.what(), HasSubstr("the key \"a\" appears twice in one object"));
  }
  EXPECT_THAT(loadFailure(Json::array()), testing::StartsWith("tokenizer.json: the top-level value must be an object"));
  Json deep = unigram();
  Json* at = &deep["post_processor"];
  // Each round adds an object inside the last one and moves the pointer into it: 70 levels, beyond
  // the 64 allowed.
  for (int level = 0; level < 70; ++level) at = &((*at)["inner"] = Json::object());
  EXPECT_THAT(loadFailure(deep), HasSubstr("nesting deeper than 64 levels"));
}

TEST(TokenizerTest, LoadsAFolderAndReportsMissingFiles) {
  testing_support::TemporaryFolder folder;
  // The temporary stream closes at the end of the statement, so the file is complete before load()
  // opens it.
  std::ofstream(folder.path() / "tokenizer.json") << unigram().dump();
  try {
    Tokenizer::load(folder.path());
    ADD_FAILURE() << "loaded without tokenizer_config.json";
  } catch (const TokenizerError& error) {
    // The message carries the full path as well, which tells a user which folder was searched.
    EXPECT_THAT(error.what(), testing::StartsWith("tokenizer_config.json: cannot open " + (folder.path() / "tokenizer_config.json").string()));
  }
  std::ofstream(folder.path() / "tokenizer_config.json") << "{}";
  // With both files present, the folder gives the same ids as the in-memory model.
  EXPECT_EQ(Tokenizer::load(folder.path()).encode("tovin a"), (Ids{5, 9}));
}

}  // namespace tokenizer_tests
