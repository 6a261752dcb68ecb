/*
 * Checks how a Qwen3-ASR model set gets from a hub or a folder into memory: variant names and
 * cache folder, vocabulary parsing, loading, compiling packages and downloading. The loading tests
 * write a small set into a temporary folder with Qwen3ModelBuilder, while the download tests
 * publish one to a test hub and compare its counters before and after a call. Log lines and error
 * texts are matched closely, so rewording one breaks a test here. Steps inside a test build on
 * each other, because the folder, the hub counters and the captured log carry over from one step
 * to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "Tessaro/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrModels.hpp"
#include "tests/Tessaro/HubFixture.hpp"
#include "tests/Tessaro/ASR/Qwen3/Qwen3TestSupport.hpp"
#include "tests/support/ErrorCapture.hpp"

namespace qwen3_asr_models_tests {

namespace fs = std::filesystem;
using platform::LogLevel;
using platform::ml::MLComputeUnits;
using tessaro::Qwen3AsrError;
using tessaro::Qwen3AsrModels;
using tessaro::Qwen3AsrVariant;
using testing_support::errorThrownBy;
using testing_support::Qwen3ModelBuilder;

namespace {

// Replaces a file that is already there. The temporary stream closes at the end of the statement,
// so the text is on disk when the function returns.
void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

}  // namespace

TEST(Qwen3AsrModelsTest, VariantsAndFolders) {
  EXPECT_EQ(tessaro::Qwen3AsrVariants::fromRawValue("int8"), Qwen3AsrVariant::int8);
  // Raw names are case-sensitive, and an unknown one gives no value instead of an error.
  EXPECT_EQ(tessaro::Qwen3AsrVariants::fromRawValue("INT8"), std::nullopt);
  EXPECT_EQ(tessaro::Qwen3AsrVariants::rawValue(Qwen3AsrVariant::f32), "f32");
  EXPECT_EQ(tessaro::Qwen3AsrVariants::repo(Qwen3AsrVariant::int8), tessaro::Repo::qwen3AsrInt8);
  // Has to exist before the folder is asked for, as the expected path lies under it.
  testing_support::TemporaryHome home;
  EXPECT_EQ(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::f32),
            home.path() / "Library" / "Application Support" / "Tessaro" / "Models" / "qwen3-asr-0.6b-coreml" / "f32");
}

TEST(Qwen3AsrModelsTest, VocabularyIsOneObjectOfStringKeysAndIntegerIds) {
  EXPECT_EQ(Qwen3AsrModels::parseVocabulary(R"({"a": 0, "b": 1})"), (Qwen3AsrModels::Vocabulary{{0, "a"}, {1, "b"}}));
  EXPECT_EQ(Qwen3AsrModels::parseVocabulary("{}"), Qwen3AsrModels::Vocabulary{});
  // All of these follow JSON's grammar but have the wrong shape or range, and they must come out
  // as one Qwen3AsrError with a fixed text. 18446744073709551615 is 2^64 - 1, an integer beyond
  // the signed 64-bit range, so being whole is not enough for an id.
  for (const char* broken : {R"(["a", "b"])", R"({"a": "0"})", R"({"a": 1.5})", R"({"a": [1]})", R"({"a": {"b": 1}})",
                             R"({"a": null})", "7", R"("text")", R"({"a": 18446744073709551615})",
                             // Numbers too large for a double: the parser reports them out of range.
                             R"({"a": 1e400})", "2e222211"}) {
    const auto error = errorThrownBy<Qwen3AsrError>([&] { Qwen3AsrModels::parseVocabulary(broken); });
    ASSERT_TRUE(error) << broken;
    EXPECT_STREQ(error->what(), "Invalid vocabulary file") << broken;
  }
  // Two pieces with one id keep one of them.
  EXPECT_EQ(Qwen3AsrModels::parseVocabulary(R"({"a": 3, "b": 3})").size(), 1u);
  // Syntax errors are the parser's own.
  EXPECT_THROW(Qwen3AsrModels::parseVocabulary(R"({"a": 1)"), nlohmann::json::parse_error);
  // Text after a complete object counts as a syntax error too; the valid part before it is not
  // returned.
  EXPECT_THROW(Qwen3AsrModels::parseVocabulary(R"({"a": 1} x)"), nlohmann::json::parse_error);
}

TEST(Qwen3AsrModelsTest, LoadsACompleteFolderAndNamesWhatIsMissing) {
  testing_support::SystemLogCapture log;
  testing_support::TemporaryFolder folder;
  Qwen3ModelBuilder().vocabulary({{7, "x"}}).writeModelSet(folder.path());
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder.path()));
  const auto models = Qwen3AsrModels::load(folder.path(), MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.vocabulary->at(7), "x");
  // The row count comes from the embedding table, not from the vocabulary, which holds only a few
  // pieces here.
  EXPECT_EQ(models.embeddingWeights->vocabSize(), 151936);
  EXPECT_EQ(models.audioEncoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(log.contains(LogLevel::info, "Loading Qwen3-ASR models (2-model pipeline) from " + folder.path().string()));
  // ElementsAre with a single matcher also demands that the line was logged exactly once.
  EXPECT_THAT(log.messagesContaining("Loaded Qwen3-ASR models (2-model) in "),
              testing::ElementsAre(testing::MatchesRegex("Loaded Qwen3-ASR models \\(2-model\\) in [0-9]+\\.[0-9]{2}s")));
  EXPECT_THAT(log.messagesContaining("Loaded embedding weights in "),
              testing::ElementsAre(testing::MatchesRegex(".* in [0-9]+\\.[0-9]{2}s \\(151936 x 1024\\)")));
  // The builder adds three check pieces of its own (ids 150000 to 150002) to the one given above,
  // hence 4.
  EXPECT_TRUE(log.contains(LogLevel::info, "Loaded vocabulary: 4 tokens"));
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(entry.subsystem, "Tessaro");
    EXPECT_EQ(entry.category, "Qwen3AsrModels");
  }

  struct Case {
    const char* removed;
    const char* text;
  };
  // The order of the cases matters, because nothing removed is put back. In the second case the
  // vocabulary is missing as well, yet the embeddings are named; in the third all three are gone
  // and the decoder is named. So load must report a missing model before the embeddings, and those
  // before the vocabulary.
  const Case cases[] = {
      {"vocab.json", "Qwen3-ASR model not found: vocab.json"},
      {"qwen3_asr_embeddings.bin", "Qwen3-ASR model not found: qwen3_asr_embeddings.bin"},
      {"qwen3_asr_decoder_stateful.mlmodelc", "Qwen3-ASR model not found: qwen3_asr_decoder_stateful"},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder.path() / c.removed);
    EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder.path())) << c.removed;
    const auto error = errorThrownBy<Qwen3AsrError>([&] { Qwen3AsrModels::load(folder.path(), MLComputeUnits::cpuOnly); });
    ASSERT_TRUE(error) << c.removed;
    EXPECT_STREQ(error->what(), c.text);
    EXPECT_EQ(error->kind(), tessaro::Qwen3AsrErrorCase::modelNotFound);
  }
  // The embeddings and the decoder are restored so that the unusable vocabulary, an array instead
  // of an object, is the only thing left to fail on.
  writeText(folder.path() / "vocab.json", "[1, 2]");
  Qwen3ModelBuilder().writeEmbeddings(folder.path());
  Qwen3ModelBuilder().decoderWriter().writeCompiled(folder.path(), "qwen3_asr_decoder_stateful");
  EXPECT_THROW(Qwen3AsrModels::load(folder.path(), MLComputeUnits::cpuOnly), Qwen3AsrError);
}

TEST(Qwen3AsrModelsTest, APackageIsCompiledOnceAndTheResultKept) {
  testing_support::SystemLogCapture log;
  testing_support::TemporaryFolder folder;
  const Qwen3ModelBuilder builder;
  builder.writeModelSet(folder.path());
  // Leaves the encoder as a package only, while the rest of the set stays complete.
  fs::remove_all(folder.path() / "qwen3_asr_audio_encoder.mlmodelc");
  builder.encoderWriter().writePackage(folder.path(), "qwen3_asr_audio_encoder");
  EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder.path()));  // a package is not a compiled model

  Qwen3AsrModels::load(folder.path(), MLComputeUnits::cpuOnly);
  EXPECT_EQ(log.messagesContaining("Compiling qwen3_asr_audio_encoder.mlpackage -> .mlmodelc ...").size(), 1u);
  EXPECT_THAT(log.messagesContaining(": compiled in "),
              testing::ElementsAre(testing::MatchesRegex("  qwen3_asr_audio_encoder: compiled in [0-9]+\\.[0-9]{2}s")));
  EXPECT_TRUE(fs::exists(folder.path() / "qwen3_asr_audio_encoder.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder.path()));
  // Nothing but the compiled model was added beside the package.
  std::vector<std::string> names;
  // Directory order is unspecified, so the names are compared unordered. A leftover temporary
  // folder from compiling would appear as an extra name.
  for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, testing::UnorderedElementsAre("qwen3_asr_audio_encoder.mlpackage", "qwen3_asr_audio_encoder.mlmodelc",
                                                   "qwen3_asr_decoder_stateful.mlmodelc", "qwen3_asr_embeddings.bin",
                                                   "vocab.json"));

  // The log is not cleared between the loads: the "Compiling" count staying at 1 shows the kept
  // result was used, while "loaded in" rises to 2.
  Qwen3AsrModels::load(folder.path(), MLComputeUnits::cpuOnly);
  EXPECT_EQ(log.messagesContaining("Compiling ").size(), 1u);
  EXPECT_EQ(log.messagesContaining("qwen3_asr_audio_encoder: loaded in ").size(), 2u);
}

class Qwen3DownloadTest : public hub_fixture::HubTest {
 protected:
  // Needed before any download that is meant to succeed, since the hub holds no model set until
  // then.
  void publish() { Qwen3ModelBuilder().vocabulary({{1, "b"}}).publish(hub, staging.path()); }
  fs::path defaultFolder() const { return Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::f32); }
};

TEST_F(Qwen3DownloadTest, DefaultFolderIsFetchedOnceAndAgainWhenForced) {
  publish();
  const fs::path folder = Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, false);
  EXPECT_EQ(folder, defaultFolder());
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
  EXPECT_TRUE(log.contains(LogLevel::info, "Downloading Qwen3-ASR f32 models from HuggingFace..."));
  EXPECT_TRUE(log.contains(LogLevel::info, "Successfully downloaded Qwen3-ASR f32 models"));
  const auto downloads = hub.downloadCount();
  // The set has four parts, and a compiled model is a folder that may hold several files, so only
  // a lower bound is checked.
  EXPECT_GE(downloads, 4u);

  // Complete: no network access at all.
  const auto requests = hub.requestCount();
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, false), folder);
  EXPECT_EQ(hub.requestCount(), requests);
  EXPECT_TRUE(log.contains(LogLevel::info, "Qwen3-ASR f32 models already present at: " + folder.string()));

  // Forced: the default folder is deleted whole and fetched again.
  writeText(folder / "stray.txt", "mine");
  Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, true);
  // The counter is cumulative, so exactly twice the first figure means the whole set was fetched
  // again.
  EXPECT_EQ(hub.downloadCount(), 2 * downloads);
  EXPECT_FALSE(fs::exists(folder / "stray.txt"));
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
}

TEST_F(Qwen3DownloadTest, ACallersFolderIsFilledAndForceKeepsItsOtherFiles) {
  publish();
  const fs::path mine = home.path() / "my models" / "qwen";
  fs::create_directories(mine);
  writeText(mine / "stray.txt", "mine");
  // An empty package beside the models to come. The plain download leaves it alone, and the forced
  // one below must remove it.
  fs::create_directories(mine / "qwen3_asr_decoder_stateful.mlpackage");
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, mine, false), mine);
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(mine));
  // The keys stand in byte order, "<" before "b", with the builder's three check pieces included.
  EXPECT_EQ(testing_support::readFile(mine / "vocab.json"), R"({"<unspliced>":150000,"<wrong-mask>":150002,"<wrong-position>":150001,"b":1})");
  EXPECT_FALSE(fs::exists(defaultFolder()));  // nothing went to the default folder
  // Nothing of the staging root is left beside the folder.
  std::vector<std::string> siblings;
  for (const auto& entry : fs::directory_iterator(mine.parent_path())) siblings.push_back(entry.path().filename().string());
  EXPECT_THAT(siblings, testing::ElementsAre("qwen"));

  const auto downloads = hub.downloadCount();
  // Unlike the default folder, a caller's folder is not deleted whole: only the model set is
  // replaced.
  Qwen3AsrModels::download(Qwen3AsrVariant::f32, mine, true);
  EXPECT_EQ(hub.downloadCount(), 2 * downloads);
  EXPECT_EQ(testing_support::readFile(mine / "stray.txt"), "mine");
  EXPECT_FALSE(fs::exists(mine / "qwen3_asr_decoder_stateful.mlpackage"));  // a model's package goes with it
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(mine));
}

TEST_F(Qwen3DownloadTest, AFolderStillIncompleteAfterTheFetchNamesTheMissingFile) {
  // The hub lacks "vocab.json": the store succeeds (it is not a model), the check does not.
  const auto encoder = Qwen3ModelBuilder().encoderWriter().writeCompiled(staging.path(), "qwen3_asr_audio_encoder");
  const auto decoder = Qwen3ModelBuilder().decoderWriter().writeCompiled(staging.path(), "qwen3_asr_decoder_stateful");
  hub.addFolder(Qwen3ModelBuilder::hubRepository, "f32/qwen3_asr_audio_encoder.mlmodelc", encoder);
  hub.addFolder(Qwen3ModelBuilder::hubRepository, "f32/qwen3_asr_decoder_stateful.mlmodelc", decoder);
  // Arbitrary text is enough, because the check after the fetch looks for the table's presence and
  // not its content.
  hub.addFile(Qwen3ModelBuilder::hubRepository, "f32/qwen3_asr_embeddings.bin", "stand-in");
  const auto error = errorThrownBy<Qwen3AsrError>([&] { Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, false); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "Qwen3-ASR model not found: vocab.json");
}

TEST_F(Qwen3DownloadTest, DownloadAndLoadRunsFromTheHub) {
  // The hub's table is a stand-in, so loading what was fetched fails on the table's header,
  // after both models loaded.
  publish();
  const auto error = errorThrownBy<Qwen3AsrError>(
      [&] { Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant::f32, std::nullopt, MLComputeUnits::cpuOnly); });
  ASSERT_TRUE(error);
  // The table is present but unreadable, so the kind differs from the modelNotFound of a missing
  // file.
  EXPECT_EQ(error->kind(), tessaro::Qwen3AsrErrorCase::generationFailed);
  EXPECT_EQ(log.messagesContaining("qwen3_asr_decoder_stateful: loaded in ").size(), 1u);
}

}  // namespace qwen3_asr_models_tests
