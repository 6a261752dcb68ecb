/*
 * Checks how AsrModels finds a model set on disk, fetches it from the fixture's hub, loads it and
 * reports failures. Tests either publish a set to the hub and let the download path place it, or
 * write the folder directly and expect the hub to stay idle. Outcomes are read from returned
 * values, from the fixture's log and from request and download counters, so log and exception
 * texts are part of what is pinned here. Folder names matter throughout, because both the version
 * and the place to read from are derived from them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Platform/Runtime/FileError.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/AsrModels.hpp"
#include "tests/Tessaro/HubFixture.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

namespace asr_models_tests {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using tessaro::AsrModels;
using tessaro::AsrModelsError;
using tessaro::AsrModelVersion;
using testing::HasSubstr;
using testing_support::TransducerModelBuilder;

namespace {

// Written into the model sets by the builder and compared with what loading returns. The two
// entries are also the "2 tokens" expected in the log text, so adding a piece means changing that
// text. U+2581 marks a word start in SentencePiece vocabularies and has to survive the JSON round
// trip.
const std::map<std::int64_t, std::string> pieces = {{1, "\u2581a"}, {2, "b"}};

// The paths used here hang below the fixture's home and models() folders, so tests can create and
// delete model sets freely. The log and hub counters also come from the base class.
class AsrModelsTest : public hub_fixture::HubTest {
 protected:
  fs::path v3Folder() const { return AsrModels::defaultCacheDirectory(AsrModelVersion::v3); }

  // Makes the hub able to serve v3 and leaves the cache folder alone, so a following download has
  // real work to do. Call it before anything that downloads.
  void publishV3() {
    TransducerModelBuilder builder;
    builder.vocabulary(pieces);
    builder.publish(hub, tessaro::AsrModelVersions::repo(AsrModelVersion::v3).remotePath(), staging.path());
  }

  // Creates just enough for a presence check: empty directories under the required names and, on
  // request, a vocabulary holding an empty object. Such a set is not meant to be loaded. The
  // temporary stream closes at the end of its statement, so the file is complete on return.
  static void touchModelSet(const fs::path& folder, bool withVocabulary) {
    for (const auto& name : AsrModels::requiredModelNames()) fs::create_directories(folder / name);
    if (withVocabulary) std::ofstream(folder / "parakeet_vocab.json") << "{}";
  }

  // Error has to be named by the caller while Action is deduced. Only that type is caught: another
  // exception escapes and fails the test, so a match proves the type as well as the text. When
  // nothing is thrown, the returned "no failure" makes the comparison fail with a readable
  // message.
  template <typename Error, typename Action>
  static std::string failure(Action action) {
    try {
      action();
    } catch (const Error& error) {
      return error.what();
    }
    return "no failure";
  }
};

}  // namespace

TEST_F(AsrModelsTest, VersionsAndFolders) {
  EXPECT_EQ(tessaro::AsrModelVersions::fromRawValue(2), AsrModelVersion::ostrelLite);
  // Raw values outside the known versions, above or below, give an empty optional rather than a
  // nearby version.
  EXPECT_FALSE(tessaro::AsrModelVersions::fromRawValue(4));
  EXPECT_FALSE(tessaro::AsrModelVersions::fromRawValue(-1));
  const fs::path v2 = AsrModels::defaultCacheDirectory(AsrModelVersion::v2);
  EXPECT_EQ(v2, home.path() / "Library" / "Application Support" / "Tessaro" / "Models" / "parakeet-tdt-0.6b-v2-coreml");
  EXPECT_EQ(AsrModels::defaultCacheDirectory(), v3Folder());
  EXPECT_FALSE(fs::exists(v2));  // nothing is created
  // The last component is swapped for the version's own folder name, giving a sibling. The
  // trailing empty component makes the path end in a separator, which must not count as a
  // component: otherwise the result would land inside "anything".
  EXPECT_EQ(AsrModels::repoPath(models() / "anything" / "", AsrModelVersion::v3), models() / "parakeet-tdt-0.6b-v3-coreml");
}

TEST_F(AsrModelsTest, PresenceNeedsTheFourModelsAndTheVocabulary) {
  const fs::path v2 = models() / "parakeet-tdt-0.6b-v2-coreml";
  touchModelSet(v2, false);
  EXPECT_FALSE(AsrModels::modelsExist(v2, AsrModelVersion::v2));
  std::ofstream(v2 / "parakeet_vocab.json") << "{}";
  EXPECT_TRUE(AsrModels::modelsExist(v2, AsrModelVersion::v2));  // empty model folders count
  EXPECT_TRUE(AsrModels::modelsExist(v2));                       // inferred as v2
  EXPECT_FALSE(AsrModels::modelsExist(models() / "unnamed"));     // inferred as v3: absent

  struct Case {
    fs::path path;
    std::optional<AsrModelVersion> version;
  };
  // Matching ignores case and looks at parent components too, as the first path shows. Since
  // "ostrel-lite-ja" contains "ostrel-lite", the longer name has to win; testing the short one
  // first would report the wrong version. A path without a known name yields no version instead of
  // a default.
  for (const Case& c : {Case{"/x/Parakeet-TDT-0.6b-V2-coreml/y", AsrModelVersion::v2}, Case{"/x/ostrel-lite-ja", AsrModelVersion::ostrelLiteJa},
                        Case{"/x/ostrel-lite", AsrModelVersion::ostrelLite}, Case{"/x/other", std::nullopt}}) {
    EXPECT_EQ(AsrModels::inferredVersion(c.path), c.version) << c.path;
  }
}

TEST_F(AsrModelsTest, DownloadFetchesChecksAndLoadsFromTheHub) {
  publishV3();
  const AsrModels loaded = AsrModels::downloadAndLoad();
  EXPECT_TRUE(loaded.preprocessor && loaded.encoder && loaded.decoder && loaded.joint);
  // The preprocessor is held on the CPU although the set's general configuration allows the Neural
  // Engine, so the per-model units have to be checked apart from loaded.configuration.
  EXPECT_EQ(loaded.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_EQ(loaded.encoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(loaded.configuration, AsrModels::defaultConfiguration());
  EXPECT_EQ(loaded.vocabulary, pieces);
  EXPECT_EQ(loaded.version, AsrModelVersion::v3);
  EXPECT_TRUE(loaded.usesSplitFrontend());
  EXPECT_TRUE(AsrModels::modelsExist(v3Folder(), AsrModelVersion::v3));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Loaded vocabulary with 2 tokens from " +
                                                         (v3Folder() / "parakeet_vocab.json").string()));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Successfully loaded all ASR models with optimized compute units"));

  // The counter is sampled after the first load, so equality below proves that a complete set on
  // disk is reused without fetching a file.
  const auto downloads = hub.downloadCount();
  EXPECT_EQ(AsrModels::download(), v3Folder());
  EXPECT_EQ(hub.downloadCount(), downloads);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "ASR models already present at: " + v3Folder().string()));

  // The stray file shows that a forced download replaces the whole folder. Overwriting only the
  // known files would raise the counter too, but would leave stale.txt behind.
  std::ofstream(v3Folder() / "stale.txt") << "old";
  AsrModels::download(std::nullopt, true);
  EXPECT_GT(hub.downloadCount(), downloads);
  EXPECT_FALSE(fs::exists(v3Folder() / "stale.txt"));
  EXPECT_TRUE(AsrModels::modelsExist(v3Folder(), AsrModelVersion::v3));
}

// The folder passed in is never created; the set sits beside it under the v3 name, so loading
// succeeds only if the path is mapped to that sibling. The log still quotes the path the caller
// gave, not the one that was read.
TEST_F(AsrModelsTest, LoadReadsTheVersionsSiblingFolder) {
  TransducerModelBuilder builder;
  builder.vocabulary(pieces).writeModelSet(models() / "parakeet-tdt-0.6b-v3-coreml");
  const AsrModels loaded = AsrModels::load(models() / "some-other-name");
  EXPECT_EQ(loaded.vocabulary, pieces);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Loading ASR models from: " + (models() / "some-other-name").string()));
}

TEST_F(AsrModelsTest, VocabularyFiles) {
  const fs::path folder = models() / "parakeet-tdt-0.6b-v3-coreml";
  TransducerModelBuilder().writeModelSet(folder);
  const fs::path file = folder / "parakeet_vocab.json";

  std::ofstream(file, std::ios::trunc) << R"({"1":"a","name":"skipped","3":"c"})";
  // Keys that are not integers are dropped without failing the load, so "name" disappears and two
  // of the three entries remain. The ids need not be contiguous.
  EXPECT_EQ(AsrModels::loadVocabulary(folder, AsrModelVersion::v3), (std::map<std::int64_t, std::string>{{1, "a"}, {3, "c"}}));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Loaded vocabulary with 2 tokens from " + file.string()));

  // A wrong shape fails the load instead of yielding an empty vocabulary.
  for (const char* broken : {R"({"1":2})", R"(["a"])", "{not json"}) {
    std::ofstream(file, std::ios::trunc) << broken;
    EXPECT_EQ(failure<AsrModelsError>([&] { AsrModels::load(folder); }), "Failed to load ASR models: Vocabulary parsing failed")
        << broken;
  }
  // Matched by its beginning only, since the text after the colon depends on the parse error.
  EXPECT_FALSE(log.messagesContaining("Failed to load or parse vocabulary file at " + file.string() + ": ").empty());

  fs::remove(file);
  // A missing file is reported as a missing model with its full path, distinct from the parsing
  // failure above. The log must hold the hint exactly once, which also shows that the broken files
  // did not trigger it.
  EXPECT_EQ(failure<AsrModelsError>([&] { AsrModels::load(folder); }),
            "ASR model 'parakeet_vocab.json' not found at: " + file.string());
  EXPECT_EQ(log.messagesContaining("Vocabulary file not found at " + file.string() +
                                   ". Please ensure the vocab file is downloaded with the models.").size(), 1u);
}

TEST_F(AsrModelsTest, LiteVersionsNeedTheirFilesInPlace) {
  // These versions raise FileError instead of AsrModelsError and must not fall back to the hub,
  // hence the request count of zero below.
  EXPECT_EQ(failure<platform::FileError>([&] { AsrModels::load(models() / "x", std::nullopt, AsrModelVersion::ostrelLite); }),
            "Model files for ostrel-lite not found. Download via CDN first.");
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(AsrModelsTest, ConfigurationsPlatformAndErrorTexts) {
  EXPECT_EQ(failure<tessaro::ASRError>([] { AsrModels::isModelValid(AsrModelVersion::v3); }),
            "Parakeet models require Apple Silicon");

  const char* previousCI = std::getenv("CI");
  // Copied into a string because the pointer from getenv may become invalid once the environment
  // is changed. The optional keeps "was not set" apart from "was set", so the end of the test can
  // restore either state.
  const std::optional<std::string> restoreCI = previousCI ? std::optional<std::string>(previousCI) : std::nullopt;
  // A build server usually defines CI, which would change the units expected next.
  unsetenv("CI");
  EXPECT_EQ(AsrModels::optimizedConfiguration(tessaro::ANEOptimizer::ModelType::joint, false).computeUnits,
            MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_FALSE(AsrModels::optimizedConfiguration(tessaro::ANEOptimizer::ModelType::joint, false).allowLowPrecisionAccumulationOnGPU);
  setenv("CI", "", 1);
  EXPECT_EQ(AsrModels::optimizedConfiguration(tessaro::ANEOptimizer::ModelType::encoder, true).computeUnits,
            MLComputeUnits::cpuOnly);
  // Checked while CI is still set: the default configuration keeps the Neural Engine even though
  // the optimized one has just dropped to the CPU.
  EXPECT_EQ(AsrModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  if (restoreCI) {
    setenv("CI", restoreCI->c_str(), 1);
  } else {
    unsetenv("CI");
  }
  EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
  // A value without a name is printed with its number, so logs stay useful for units the text
  // table does not know.
  EXPECT_EQ(AsrModels::describeComputeUnits(static_cast<MLComputeUnits>(9)), "unknown(9)");

  EXPECT_STREQ(AsrModelsError::downloadFailed("m").what(), "Failed to download ASR models: m");
  EXPECT_STREQ(AsrModelsError::modelCompilationFailed("m").what(),
               "Failed to compile ASR models: m. Try deleting the models and re-downloading.");
}

}  // namespace asr_models_tests
