/*
 * Checks how the CTC model sets are named, found, downloaded and loaded, against a scripted hub
 * and a fresh home folder. Downloading fills a variant's cache folder unless the set is already
 * there or the call forces it. The two loaders differ in where they look: one takes the models
 * from the variant's own folder beside the given one, the other takes everything from the given
 * folder. The last test runs the scripted models directly, to show that they produce the logits
 * which other tests rely on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/NSError.hpp"
#include "Tessaro/ASR/AsrModels.hpp"
#include "tests/Tessaro/ASR/CustomVocabulary/CtcFixture.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

namespace ctc_models_tests {

namespace fs = std::filesystem;
using platform::LogLevel;
using platform::ml::MLComputeUnits;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using tessaro::AsrModelsError;
using tessaro::CtcModels;
using tessaro::CtcModelVariant;
namespace variants = tessaro::CtcModelVariants;

namespace {

// The fixture's pieces() by column, without their scores. The blank has no entry, so the count is
// 8 although the models put out 9 columns.
const std::map<std::int64_t, std::string> expectedVocabulary = {{0, "<unk>"}, {1, "\u2581"}, {2, "\u2581t"}, {3, "o"},
                                                                {4, "vin"},   {5, "\u2581tovin"}, {6, "\u2581a"}, {7, "a"}};

class CtcModelsTest : public ctc_fixture::CtcTest {};

}  // namespace

TEST_F(CtcModelsTest, Variants) {
  struct Case {
    CtcModelVariant variant;
    std::string raw, folder, display;
  };
  for (const Case& c : {Case{CtcModelVariant::ctc110m, "ctc110m", "parakeet-ctc-110m-coreml", "Parakeet CTC 110M (hybrid)"},
                        Case{CtcModelVariant::ctc06b, "ctc06b", "parakeet-ctc-0.6b-coreml", "Parakeet CTC 0.6B (pure)"}}) {
    EXPECT_EQ(variants::rawValue(c.variant), c.raw);
    // Raw value and variant must convert both ways. The lookup is exact, as the texts rejected
    // further down show: other case, a trailing space or a mere prefix finds nothing.
    EXPECT_EQ(variants::fromRawValue(c.raw), c.variant);
    EXPECT_EQ(variants::repo(c.variant).folderName(), c.folder);
    EXPECT_EQ(variants::displayName(c.variant), c.display);
    EXPECT_EQ(CtcModels::defaultCacheDirectory(c.variant),
              home.path() / "Library" / "Application Support" / "Tessaro" / "Models" / c.folder);
  }
  EXPECT_EQ(variants::allCases, (std::array{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b}));
  for (const char* other : {"CTC06B", "", "ctc06b ", "ctc"}) EXPECT_FALSE(variants::fromRawValue(other)) << other;
  EXPECT_FALSE(fs::exists(cacheFolder(CtcModelVariant::ctc110m)));  // nothing is created
  EXPECT_EQ(CtcModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(CtcModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST_F(CtcModelsTest, PresenceNeedsBothModelsAndTheVocabulary) {
  const fs::path folder = models() / "any-name";
  // Empty folders and an empty JSON object are enough: presence is judged by what exists in the
  // folder, not by whether it can be loaded.
  fs::create_directories(folder / "MelSpectrogram.mlmodelc");
  fs::create_directories(folder / "AudioEncoder.mlmodelc");
  EXPECT_FALSE(CtcModels::modelsExist(folder));
  std::ofstream(folder / "vocab.json") << "{}";
  EXPECT_TRUE(CtcModels::modelsExist(folder));
  fs::remove_all(folder / "AudioEncoder.mlmodelc");
  EXPECT_FALSE(CtcModels::modelsExist(folder));
}

TEST_F(CtcModelsTest, DownloadFetchesOnceAndAgainWhenForced) {
  publishBoth();
  const fs::path folder = cacheFolder(CtcModelVariant::ctc06b);
  EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc06b), folder);
  EXPECT_TRUE(CtcModels::modelsExist(folder));
  EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
  EXPECT_TRUE(log.contains(LogLevel::info, "Preparing CTC models (Parakeet CTC 0.6B (pure)) at: " + folder.string()));
  EXPECT_TRUE(log.contains(LogLevel::info, "Successfully downloaded CTC models (Parakeet CTC 0.6B (pure))"));

  // The count runs on over the whole test, so later checks compare against this snapshot:
  // unchanged when the set is present, higher after a forced download.
  const auto requests = hub.requestCount();
  EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc06b), folder);
  EXPECT_EQ(hub.requestCount(), requests);
  EXPECT_TRUE(log.contains(LogLevel::info, "CTC models already present at: " + folder.string()));

  // A file the hub does not serve. Its absence afterwards shows that a forced download clears the
  // folder first instead of writing over it.
  std::ofstream(folder / "stale.txt") << "old";
  EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc06b, true), folder);
  EXPECT_GT(hub.downloadCount(), 0u);
  EXPECT_GT(hub.requestCount(), requests);
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));
  EXPECT_TRUE(CtcModels::modelsExist(folder));

  // The other variant has not been fetched yet, so this call has to download before it loads, with
  // the default folder standing in for the missing one.
  const CtcModels loaded = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m);
  EXPECT_EQ(loaded.variant, CtcModelVariant::ctc110m);
  EXPECT_EQ(loaded.vocabulary, expectedVocabulary);
  EXPECT_EQ(loaded.configuration, CtcModels::defaultConfiguration());
  EXPECT_EQ(loaded.encoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
}

TEST_F(CtcModelsTest, LoadTakesModelsFromTheVariantsSiblingAndTheVocabularyFromTheFolder) {
  // The models go only into the folder named after the variant, and the vocabulary below only into
  // its neighbour, so each part of the result shows where it came from.
  builder.writeModelSet(models() / "parakeet-ctc-0.6b-coreml");
  const fs::path other = models() / "other";
  fs::create_directories(other);
  // Keys that are not whole numbers are dropped without an error, while negative ones are kept. Of
  // these three entries two remain, which is also the count in the log.
  std::ofstream(other / "vocab.json") << R"({"0": "x", "skipped": "y", "-2": "z"})";
  const CtcModels loaded = CtcModels::load(other, CtcModelVariant::ctc06b);
  EXPECT_EQ(loaded.vocabulary, (std::map<std::int64_t, std::string>{{-2, "z"}, {0, "x"}}));
  EXPECT_EQ(loaded.variant, CtcModelVariant::ctc06b);
  // Loading works from local files and does not turn to the hub.
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(log.contains(LogLevel::info, "Loading CTC models (Parakeet CTC 0.6B (pure)) from: " + other.string()));
  EXPECT_TRUE(log.contains(LogLevel::info, "Loaded CTC vocabulary with 2 tokens from " + (other / "vocab.json").string()));
  EXPECT_TRUE(log.contains(LogLevel::info, "Successfully loaded CTC models (Parakeet CTC 0.6B (pure)) and vocabulary"));
}

TEST_F(CtcModelsTest, LoadDirectChecksTheFrontEndFirstAndCompilesASourceForm) {
  const fs::path folder = models() / "direct";
  fs::create_directories(folder);
  // Nothing is in the folder yet, so the error names whichever part is checked first.
  EXPECT_EQ(failure<AsrModelsError>([&] { CtcModels::loadDirect(folder, CtcModelVariant::ctc110m); }),
            "ASR model 'MelSpectrogram' not found at: " + (folder / "MelSpectrogram.mlmodelc").string());

  // With the front end in place only as a source form, the next load gets past it and stops at the
  // encoder. That attempt already compiles the source once, which is why the log later holds two
  // such messages.
  builder.writeMelSpectrogramSource(folder);
  EXPECT_EQ(failure<AsrModelsError>([&] { CtcModels::loadDirect(folder, CtcModelVariant::ctc110m); }),
            "ASR model 'AudioEncoder' not found at: " + (folder / "AudioEncoder.mlmodelc").string());
  builder.writeEncoder(folder);
  builder.writeVocabulary(folder);
  // The variant is just what the caller passes: this folder's name says nothing about it, and the
  // load does not object.
  const CtcModels loaded = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
  EXPECT_EQ(loaded.vocabulary, expectedVocabulary);
  EXPECT_EQ(loaded.variant, CtcModelVariant::ctc06b);
  EXPECT_EQ(loaded.melSpectrogram->configuration(), CtcModels::defaultConfiguration());
  EXPECT_EQ(log.messagesContaining("Direct load failed, attempting compilation...").size(), 2u);  // once per load of the source form
  EXPECT_TRUE(log.contains(LogLevel::info, "Loaded MelSpectrogram directly from: " + (folder / "MelSpectrogram.mlmodelc").string()));
  EXPECT_TRUE(log.contains(LogLevel::info, "Loaded AudioEncoder directly from: " + (folder / "AudioEncoder.mlmodelc").string()));
  EXPECT_TRUE(log.contains(LogLevel::info, "CTC models loaded with computeUnits: cpuAndNeuralEngine"));
  EXPECT_TRUE(log.contains(LogLevel::info, "Successfully loaded CTC models directly (8 vocab tokens)"));

  // Neither compiled nor a source form: the compile step's error ends the load.
  fs::remove_all(folder / "MelSpectrogram.mlmodelc");
  // An empty folder under the right name passes the check for existence, so the failure comes from
  // compiling and is an NSError, not the "not found" error above.
  fs::create_directories(folder / "MelSpectrogram.mlmodelc");
  EXPECT_THROW(CtcModels::loadDirect(folder, CtcModelVariant::ctc06b), platform::ml::NSError);
}

TEST_F(CtcModelsTest, VocabularyMustBeAnObjectOfStrings) {
  // The folder carries the variant's own name, so both loaders find their models here and only the
  // vocabulary can make them fail.
  const fs::path folder = models() / "parakeet-ctc-110m-coreml";
  builder.writeModelSet(folder);
  const fs::path file = folder / "vocab.json";
  // An array instead of an object, a value that is not a string, and text that is not JSON: all
  // three must end in the same error, with the details left to the log.
  for (const char* broken : {R"(["a", "b"])", R"({"1": 2})", "{not json"}) {
    std::ofstream(file, std::ios::trunc) << broken;
    for (const bool direct : {false, true}) {
      EXPECT_EQ(failure<AsrModelsError>([&] {
                  direct ? CtcModels::loadDirect(folder, CtcModelVariant::ctc110m) : CtcModels::load(folder, CtcModelVariant::ctc110m);
                }),
                "Failed to load ASR models: Vocabulary parsing failed")
          << broken << (direct ? " (direct)" : "");
    }
  }
  EXPECT_FALSE(log.messagesContaining("Failed to load or parse CTC vocabulary file at " + file.string()).empty());
  // A missing file is told apart from a broken one: it is reported as not found, with its path.
  fs::remove(file);
  EXPECT_EQ(failure<AsrModelsError>([&] { CtcModels::loadDirect(folder, CtcModelVariant::ctc110m); }),
            "ASR model 'vocab.json' not found at: " + file.string());
}

TEST_F(CtcModelsTest, ScriptedModelsSpellTheirTable) {
  // The peak's height is set to -0.5 here, so the check on frame 0 can tell a scripted height from
  // the default 0 used for the other code.
  const int tovin = builder.addPeak(5, -0.5f);
  const int a = builder.addPeak(6);
  const fs::path folder = models() / "parakeet-ctc-110m-coreml";
  builder.writeModelSet(folder);
  const CtcModels loaded = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);

  // Three codes fill blocks 0 to 2, with silence in the middle; the rest of the window carries no
  // code and must read as silence too.
  const auto samples = testing_support::TransducerModelBuilder::codedAudio({tovin, 0, a}, 240000);
  auto audio = MLMultiArray::make({1, 240000}, MLMultiArrayDataType::float32);
  for (std::size_t i = 0; i < samples.size(); ++i) audio->setValue(static_cast<std::int64_t>(i), samples[i]);
  auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  length->setValue(0, 240000);
  const auto mel = loaded.melSpectrogram->prediction(platform::ml::MLDictionaryFeatureProvider({{"audio", audio}, {"audio_length", length}}));
  const auto features = mel->featureValue("melspectrogram_features")->multiArrayValue();
  const auto melLength = mel->featureValue("mel_length")->multiArrayValue();
  // The front end gives one mel value per encoder frame, 188 for a full window, so frame indices
  // below are block indices.
  EXPECT_EQ(features->shape(), (platform::ml::Shape{1, 1, 188}));
  EXPECT_EQ(melLength->value(0), 188);

  auto one = MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
  one->setValue(0, 1.0);
  const auto encoded = loaded.encoder->prediction(
      platform::ml::MLDictionaryFeatureProvider({{"melspectrogram_features", features}, {"mel_length", melLength}, {"input_1", one}}));
  const auto logits = encoded->featureValue("ctc_head_raw_output")->multiArrayValue();
  // One row per frame and nine columns: the eight pieces and the blank.
  ASSERT_EQ(logits->shape(), (platform::ml::Shape{1, 188, 9}));
  const auto at = [&](std::int64_t frame, std::int64_t column) { return logits->value({0, frame, column}); };
  EXPECT_EQ(at(0, 5), -0.5);
  // In a frame with a peak the other columns, the blank among them, sit at -10, so the peak wins
  // clearly.
  EXPECT_EQ(at(0, 8), -10.0);
  EXPECT_EQ(at(1, 8), 0.0);  // silence: the blank
  EXPECT_EQ(at(2, 6), 0.0);
  // The last frame lies far past the three codes, which shows that silence holds to the end of the
  // window.
  EXPECT_EQ(at(187, 8), 0.0);
}

}  // namespace ctc_models_tests
