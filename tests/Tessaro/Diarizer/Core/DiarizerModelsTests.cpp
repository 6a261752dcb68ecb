/*
 * Checks the ways DiarizerModels can produce its pair of segmentation and embedding models:
 * downloading through the hub, loading two local folders, or taking both from a map of loaded
 * models. The fixture publishes the set to the hub, then tests compare the returned models with
 * what the disk, the log and the hub's counters show. Configuration is followed from the CI
 * variable or an explicit argument to the loaded models. Failures are expected as a DiarizerError
 * when a model is absent from the map, and as an NSError when a local model cannot be read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <fstream>

#include "Platform/ML/NSError.hpp"
#include "Tessaro/Diarizer/Core/DiarizerError.hpp"
#include "Tessaro/Diarizer/Core/DiarizerModels.hpp"
#include "Tessaro/Shared/ElapsedTime.hpp"
#include "tests/Tessaro/HubFixture.hpp"
#include "tests/support/DiarizerModelBuilder.hpp"
#include "tests/support/ErrorCapture.hpp"

namespace diarizer_models_tests {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;
using tessaro::DiarizerModels;
using testing_support::DiarizerModelBuilder;

namespace {

// GoogleTest builds a new fixture for each test, so each one starts with CI unset and the set
// published. CI has to go because the default configuration depends on it, and a build machine
// that sets it would change the compute units.
class DiarizerModelsTest : public hub_fixture::HubTest {
 protected:
  DiarizerModelsTest() {
    environment.unset("CI");
    DiarizerModelBuilder::publish(hub, staging.path());
  }

  // Looks for coremldata.bin inside both model folders, so a folder that was created but never
  // filled does not count.
  static bool holdsTheSet(const fs::path& folder) {
    return fs::exists(folder / "pyannote_segmentation.mlmodelc" / "coremldata.bin") &&
           fs::exists(folder / "wespeaker_v2.mlmodelc" / "coremldata.bin");
  }
};

}  // namespace

// Only the presence of CI decides: even "false" and the empty string select cpuAndNeuralEngine.
TEST(DiarizerModelsConfigurationTest, CIChoosesCpuAndNeuralEngineWhateverItsValue) {
  testing_support::ScopedEnvironment environment;
  struct Case {
    // nullopt means the variable is absent, which must stay distinct from set but empty.
    std::optional<std::string> ci;
    MLComputeUnits units;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, MLComputeUnits::all},
                                         {"", MLComputeUnits::cpuAndNeuralEngine},
                                         {"false", MLComputeUnits::cpuAndNeuralEngine}}) {
    c.ci ? environment.set("CI", *c.ci) : environment.unset("CI");
    const auto configuration = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, c.units) << (c.ci ? "CI=" + *c.ci : "no CI");
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
  }
  EXPECT_EQ(DiarizerModels::requiredModelNames(),
            (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

TEST_F(DiarizerModelsTest, DownloadsBesideTheGivenDirectory) {
  // Both spellings must lead to the sibling folder. The trailing slash is the harder one:
  // std::filesystem gives "x/custom" as the parent path of "x/custom/", so taking the parent alone
  // would end up inside the given directory.
  for (const std::string given : {"custom", "custom/"}) {
    SCOPED_TRACE(given);
    // Without this the second pass would find the first pass's files, and its folder check would
    // prove nothing.
    fs::remove_all(models());
    const auto before = std::chrono::steady_clock::now();
    const auto set = DiarizerModels::download(models().string() + "/" + given);
    const double around = tessaro::secondsSince(before);
    // Fatal on purpose, since the segmentation model is dereferenced below.
    ASSERT_TRUE(set.segmentationModel && set.embeddingModel);
    EXPECT_TRUE(holdsTheSet(models() / "speaker-diarization-coreml"));
    EXPECT_FALSE(fs::exists(models() / "custom"));
    // Seconds of the call itself, downloads included: within what the test saw around it.
    EXPECT_GT(set.compilationDuration, 0.0);
    EXPECT_LE(set.compilationDuration, around);
    EXPECT_EQ(set.segmentationModel->modelDescription().outputDescriptionsByName.count("segments"), 1u);
  }
  // One message per download call, and the loop makes two.
  EXPECT_EQ(log.countExactly("Checking for diarizer models..."), 2u);
}

TEST_F(DiarizerModelsTest, WithoutArgumentsUsesTheDefaultFolderAndConfiguration) {
  const fs::path expected = home.path() / "Library" / "Application Support" / "Tessaro" / "Models" /
                            "speaker-diarization-coreml";
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), expected);
  // Must come before load(), which fills this very folder.
  EXPECT_FALSE(fs::exists(expected));  // building the location creates nothing

  // Without CI the units would be MLComputeUnits::all, so finding cpuAndNeuralEngine on both
  // models shows that load() applied the default configuration.
  environment.set("CI", "");
  const auto set = DiarizerModels::load();
  EXPECT_TRUE(holdsTheSet(expected));
  EXPECT_EQ(set.segmentationModel->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(set.embeddingModel->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  // A second call finds the files and downloads nothing more.
  const auto downloads = hub.downloadCount();
  DiarizerModels::downloadIfNeeded();
  EXPECT_EQ(hub.downloadCount(), downloads);
}

TEST_F(DiarizerModelsTest, OnlyTheComputeUnitsOfAGivenConfigurationReachTheStore) {
  MLModelConfiguration configuration;
  configuration.computeUnits = MLComputeUnits::cpuOnly;
  configuration.maximumTensorBytes = 16;  // would refuse both models if it reached them
  // The last component already has the store's own folder name, so replacing it with that name
  // gives the same path.
  const auto set = DiarizerModels::download(models() / "speaker-diarization-coreml", configuration);
  EXPECT_EQ(set.segmentationModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_EQ(set.embeddingModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(holdsTheSet(models() / "speaker-diarization-coreml"));
}

// Unlike the download route, local loading passes the configuration on complete, hence the
// comparison of whole configurations instead of compute units alone.
TEST_F(DiarizerModelsTest, LoadsTwoLocalFoldersWithTheWholeConfiguration) {
  const auto segmentation = DiarizerModelBuilder::writeSegmentation(staging.path() / "local");
  const auto embedding = DiarizerModelBuilder::writeEmbedding(staging.path() / "local");
  MLModelConfiguration configuration;
  configuration.computeUnits = MLComputeUnits::cpuAndGPU;
  const auto before = std::chrono::steady_clock::now();
  const auto set = DiarizerModels::load(segmentation, embedding, configuration);
  const double around = tessaro::secondsSince(before);
  EXPECT_GT(set.compilationDuration, 0.0);
  EXPECT_LE(set.compilationDuration, around);
  EXPECT_EQ(set.segmentationModel->configuration(), configuration);
  EXPECT_EQ(set.embeddingModel->configuration(), configuration);
  EXPECT_EQ(log.countExactly("Loading predownloaded models"), 1u);
  // The fixture did publish the set, so zero requests shows that the local route never turns to
  // the hub.
  EXPECT_EQ(hub.requestCount(), 0u);
}

// fromStore looks models up by folder name and needs both. A key that maps to a null pointer
// counts as missing, just like an absent key.
TEST_F(DiarizerModelsTest, AStoreResultWithoutBothModelsIsAFailedDownload) {
  // Real, loadable models are used so that the missing partner is the only reason for each
  // refusal.
  const auto segmentation = platform::ml::MLModel::load(DiarizerModelBuilder::writeSegmentation(staging.path() / "local"));
  const auto embedding = platform::ml::MLModel::load(DiarizerModelBuilder::writeEmbedding(staging.path() / "local"));
  using Loaded = std::map<std::string, std::shared_ptr<platform::ml::MLModel>>;
  struct Case {
    const char* name;
    Loaded loaded;
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"no embedding model", {{"pyannote_segmentation.mlmodelc", segmentation}}},
      {"no segmentation model", {{"wespeaker_v2.mlmodelc", embedding}}},
      {"an empty embedding entry", {{"pyannote_segmentation.mlmodelc", segmentation}, {"wespeaker_v2.mlmodelc", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = testing_support::errorThrownBy<tessaro::DiarizerError>([&] { DiarizerModels::fromStore(c.loaded, 1.5); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), tessaro::DiarizerErrorCase::modelDownloadFailed);
  }
  const auto set = DiarizerModels::fromStore(
      {{"pyannote_segmentation.mlmodelc", segmentation}, {"wespeaker_v2.mlmodelc", embedding}}, 1.5);
  // Comparing the pointers shows that the set holds the same model objects, not reloaded ones.
  EXPECT_EQ(set.segmentationModel, segmentation);
  EXPECT_EQ(set.embeddingModel, embedding);
  EXPECT_EQ(set.compilationDuration, 1.5);
}

TEST_F(DiarizerModelsTest, ABrokenLocalSegmentationModelStopsBeforeTheEmbeddingModel) {
  const fs::path broken = staging.path() / "broken" / "pyannote_segmentation.mlmodelc";
  fs::create_directories(broken);
  // The temporary stream closes at the end of this statement, so the malformed content is on disk
  // before load() reads it.
  std::ofstream(broken / "coremldata.bin") << "{not a model";
  // Never created, so trying it first would give an error naming wespeaker_v2.
  const fs::path missingEmbedding = staging.path() / "nowhere" / "wespeaker_v2.mlmodelc";
  try {
    DiarizerModels::load(broken, missingEmbedding);
    // Reached only if load() returns; without it, a load that wrongly succeeded would pass
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const platform::ml::NSError& error) {
    // The segmentation folder's error: the embedding folder (which does not exist) was never tried.
    EXPECT_THAT(error.what(), testing::HasSubstr("pyannote_segmentation.mlmodelc"));
    EXPECT_THAT(error.what(), testing::Not(testing::HasSubstr("wespeaker_v2")));
  }
}

}  // namespace diarizer_models_tests
