/*
 * Checks how CtcTokenizer turns text into ids and how CustomVocabularyContext uses those ids when
 * it loads a word list together with the CTC models. The fixture supplies the folders, the builder
 * that writes tokenizer files and the hub that counts requests. The error test takes one folder
 * through a series of broken states, so its steps build on each other. The end-to-end test depends
 * on order too: its first load fills the cache, and the later loads must work from that cache
 * alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "tests/Tessaro/ASR/CustomVocabulary/CtcFixture.hpp"

namespace ctc_tokenizer_tests {

namespace fs = std::filesystem;
using tessaro::CtcModelVariant;
using tessaro::CtcTokenizer;
using tessaro::CtcTokenizerErrorCase;
using tessaro::CustomVocabularyContext;
using tessaro::CustomVocabularyTerm;
using Ids = std::vector<std::int64_t>;

namespace {

class CtcTokenizerTest : public ctc_fixture::CtcTest {
 protected:
  // Fills `description` only when load() throws CtcTokenizer::Error. The value returned after an
  // unexpected success is a filler that no caller expects, so the comparison at the call fails as
  // well.
  static CtcTokenizerErrorCase failureCase(const fs::path& folder, std::string* description) {
    try {
      CtcTokenizer::load(folder);
    } catch (const CtcTokenizer::Error& error) {
      *description = error.errorDescription();
      return error.kind();
    }
    ADD_FAILURE() << "loaded";
    return CtcTokenizerErrorCase::applicationSupportNotFound;
  }
};

}  // namespace

TEST_F(CtcTokenizerTest, ErrorsNameTheFolderAndFile) {
  const fs::path folder = models() / "tokenizer";
  fs::create_directories(folder);
  std::string description;
  // Only the config exists, so tokenizer.json is the file reported. The temporary stream closes at
  // the end of the statement, before load() reads.
  std::ofstream(folder / "tokenizer_config.json") << "{}";
  EXPECT_EQ(failureCase(folder, &description), CtcTokenizerErrorCase::tokenizerNotFound);
  EXPECT_EQ(description, "tokenizer.json not found at " + folder.string());

  builder.writeTokenizer(folder);
  fs::remove(folder / "tokenizer_config.json");
  EXPECT_EQ(failureCase(folder, &description), CtcTokenizerErrorCase::missingFile);
  EXPECT_EQ(description, "Missing required file 'tokenizer_config.json' in " + folder.string());

  // Valid JSON of the wrong shape: the file is found and parsed, and the failure comes from the
  // check for an object.
  std::ofstream(folder / "tokenizer_config.json") << "[]";
  EXPECT_EQ(failureCase(folder, &description), CtcTokenizerErrorCase::initializationFailed);
  EXPECT_EQ(description, "Failed to initialize HuggingFace tokenizer: tokenizer_config.json: the top-level value must be an object");

  std::ofstream(folder / "tokenizer_config.json", std::ios::trunc) << "{}";
  // The config is valid again, so this error can only come from tokenizer.json.
  std::ofstream(folder / "tokenizer.json", std::ios::trunc)
      << R"({"normalizer": {"type": "BertNormalizer"}, "model": {"type": "Unigram", "vocab": [["a", 0]]}})";
  EXPECT_EQ(failureCase(folder, &description), CtcTokenizerErrorCase::initializationFailed);
  EXPECT_EQ(description,
            "Failed to initialize HuggingFace tokenizer: tokenizer.json: .normalizer.type \"BertNormalizer\" is not supported");
  EXPECT_STREQ(CtcTokenizer::Error::applicationSupportNotFound().what(), "Application Support directory not found");
}

TEST_F(CtcTokenizerTest, EncodesWithTheModelsPiecesWithoutSpecialTokens) {
  builder.writeTokenizer(cacheFolder(CtcModelVariant::ctc110m));
  const auto tokenizer = CtcTokenizer::load();  // the 110M model's folder
  EXPECT_EQ(tokenizer->encode("tovin a"), (Ids{5, 6}));
  EXPECT_EQ(tokenizer->encode("toa"), (Ids{2, 3, 7}));
  // No piece holds "x", so the word marker (1) is followed by the unknown id (0).
  EXPECT_EQ(tokenizer->encode("x"), (Ids{1, 0}));
  EXPECT_TRUE(tokenizer->encode("").empty());
}

TEST_F(CtcTokenizerTest, VocabularyWithCtcTokensEndToEnd) {
  publishBoth();
  const fs::path file = staging.path() / "terms.txt";
  // Five entries give three terms: the comment is skipped, and U+2028 is itself a line break,
  // which leaves only blank lines.
  std::ofstream(file) << "Tovin: tow vin\n# comment\ntoa\n\u2028\nA\n";
  const auto loaded = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc06b);
  ASSERT_EQ(loaded.vocab.terms.size(), 3u);
  // No normalizer: "Tovin" keeps its capital, which no piece holds.
  EXPECT_EQ(loaded.vocab.terms[0], CustomVocabularyTerm("Tovin", 10.0f, std::vector<std::string>{"tow vin"}, std::nullopt, Ids{1, 0, 3, 4}));
  EXPECT_EQ(loaded.vocab.terms[1].ctcTokenIds, (Ids{2, 3, 7}));
  EXPECT_EQ(loaded.vocab.terms[2].ctcTokenIds, (Ids{1, 0}));
  EXPECT_EQ(loaded.vocab.alpha, 0.5f);
  EXPECT_EQ(loaded.vocab.minTermLength, 3);
  EXPECT_EQ(loaded.models.variant, CtcModelVariant::ctc06b);
  EXPECT_EQ(loaded.models.vocabulary.size(), 8u);
  EXPECT_TRUE(tessaro::CtcModels::modelsExist(cacheFolder(CtcModelVariant::ctc06b)));

  // Nothing left to download; a missing file fails after the models load.
  const auto requests = hub.requestCount();
  EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens((staging.path() / "missing.txt").string(), CtcModelVariant::ctc06b),
               std::system_error);
  EXPECT_EQ(hub.requestCount(), requests);

  // A tokenizer without an unknown piece or word markers encodes some terms to nothing: dropped.
  const fs::path tokenizerFile = cacheFolder(CtcModelVariant::ctc06b) / "tokenizer.json";
  // Edits the cached copy in place; the next load has to read it from disk again without fetching
  // a new one.
  auto json = nlohmann::json::parse(testing_support::readFile(tokenizerFile));
  json["model"]["unk_id"] = nullptr;
  json["pre_tokenizer"] = {{"type", "WhitespaceSplit"}};
  std::ofstream(tokenizerFile, std::ios::trunc) << json.dump();
  // "xyz" has no known letter and encodes to nothing. "Toa" loses its capital and keeps "o" (3)
  // and "a" (7).
  std::ofstream(file, std::ios::trunc) << "xyz\nToa\n";
  const auto reloaded = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc06b);
  ASSERT_EQ(reloaded.vocab.terms.size(), 1u);
  EXPECT_EQ(reloaded.vocab.terms[0], CustomVocabularyTerm("Toa", 10.0f, std::nullopt, std::nullopt, Ids{3, 7}));
  EXPECT_EQ(hub.requestCount(), requests);
}

}  // namespace ctc_tokenizer_tests
