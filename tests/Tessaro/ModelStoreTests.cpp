#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Runtime/FileError.hpp"
#include "Platform/Runtime/Folders.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "tests/Tessaro/HubFixture.hpp"

namespace model_store_tests {

namespace fs = std::filesystem;
using platform::FileError;
using platform::FileErrorCode;
using platform::ml::MLComputeUnits;
using tessaro::DownloadUtils;
using tessaro::Repo;
using testing::HasSubstr;

namespace {

const std::string vadHub = "Norvane/silero-vad-coreml";
const std::string vadModel = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const std::vector<std::string> asrModels = {"Preprocessor", "Encoder", "Decoder", "JointDecision"};

template <typename Action>
FileError fileErrorOf(Action action) {
  try {
    action();
  } catch (const FileError& error) {
    return error;
  }
  ADD_FAILURE() << "no FileError";
  return FileError(FileErrorCode::fileNoSuchFile, "");
}

class ModelStoreTest : public hub_fixture::HubTest {
 protected:
  fs::path vadFolder() const { return models() / "silero-vad-coreml"; }

  void publishVad() {
    publishModel(vadHub, "", "silero-vad-unified-256ms-v6.0.0");
    hub.addFile(vadHub, "config.json", "{}");
  }

  DownloadUtils::LoadedModels loadVad(const std::vector<std::string>& names = {vadModel}) {
    return DownloadUtils::loadModels(Repo::vad, names, models(), MLComputeUnits::cpuAndNeuralEngine);
  }

  std::size_t warnings() const {
    std::size_t count = 0;
    for (const auto& entry : log.entries()) count += entry.message.starts_with("First load failed: ");
    return count;
  }
};

}  // namespace

TEST_F(ModelStoreTest, CompleteCacheLoadsWithoutAnyRequest) {
  hub_fixture::writeTinyModel(vadFolder(), "silero-vad-unified-256ms-v6.0.0");
  const auto loaded = loadVad();
  ASSERT_EQ(loaded.size(), 1u);
  ASSERT_TRUE(loaded.at(vadModel));
  EXPECT_EQ(loaded.at(vadModel)->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(loaded.at(vadModel)->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Found silero-vad-coreml locally, no download needed"));
  EXPECT_EQ(log.messagesContaining("Compiled model " + vadModel + " in ").size(), 1u);
  EXPECT_THAT(log.messagesContaining("Compiled model ")[0], testing::MatchesRegex(".* in [0-9]+\\.[0-9]{2} ms :: .+"));
  EXPECT_EQ(warnings(), 0u);

  EXPECT_TRUE(loadVad({}).empty());
  EXPECT_EQ(loadVad({vadModel, vadModel}).size(), 1u);
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(ModelStoreTest, MissingRepositoryIsDownloadedThenLoaded) {
  publishVad();
  const auto loaded = loadVad();
  EXPECT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(fs::exists(vadFolder() / vadModel / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(vadFolder() / "config.json"));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Models not found in cache at " + vadFolder().string()));
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(ModelStoreTest, CorruptCompiledModelIsRepairedByTheSingleRetry) {
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
  };
  const Damage damages[] = {
      {"no coremldata.bin", [](const fs::path& model) { fs::remove(model / "coremldata.bin"); }},
      {"description the loader rejects",
       [](const fs::path& model) { std::ofstream(model / "coremldata.bin", std::ios::trunc) << "not a model"; }},
      {"weights cut short",
       [](const fs::path& model) { fs::resize_file(model / "weights" / "weight.bin", 1); }},
  };
  publishVad();
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    fs::remove_all(models());
    hub_fixture::writeTinyModel(vadFolder(), "silero-vad-unified-256ms-v6.0.0");
    damage.apply(vadFolder() / vadModel);
    const auto downloadsBefore = hub.downloadCount();
    const auto warningsBefore = warnings();
    const auto loaded = loadVad();
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_EQ(warnings(), warningsBefore + 1);
    EXPECT_GT(hub.downloadCount(), downloadsBefore);
  }
  EXPECT_TRUE(log.contains(platform::LogLevel::error, "Missing coremldata.bin in " + vadModel));
  EXPECT_EQ(log.messagesContaining("Deleting cache and re-downloading\u2026").size(), 3u);
}

TEST_F(ModelStoreTest, ErrorsOfTheSecondAttemptReachTheCaller) {
  publishVad();
  hub_fixture::writeTinyModel(vadFolder(), "silero-vad-unified-256ms-v6.0.0");
  std::ofstream(vadFolder() / "parakeet_vocab.json") << "{}";
  // The first attempt finds a plain file; the repair removes it and the hub has none.
  FileError notFolder = fileErrorOf([&] { loadVad({"parakeet_vocab.json"}); });
  EXPECT_EQ(notFolder.kind(), FileErrorCode::fileNoSuchFile);
  EXPECT_STREQ(notFolder.what(), "Model file not found: parakeet_vocab.json");

  hub.addFile(vadHub, "parakeet_vocab.json", "{}");
  fs::remove_all(models());
  notFolder = fileErrorOf([&] { loadVad({"parakeet_vocab.json"}); });
  EXPECT_EQ(notFolder.kind(), FileErrorCode::fileReadCorruptFile);
  EXPECT_STREQ(notFolder.what(), "Model path is not a directory: parakeet_vocab.json");
  EXPECT_EQ(notFolder.filePath(), vadFolder() / "parakeet_vocab.json");

  const auto rootListings = [&] {
    const auto requests = hub.requests();
    return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path.ends_with("/tree/main"); });
  };
  const auto listingsBefore = rootListings();
  const FileError missing = fileErrorOf([&] { loadVad({"Other.mlmodelc"}); });
  EXPECT_EQ(missing.kind(), FileErrorCode::fileNoSuchFile);
  EXPECT_STREQ(missing.what(), "Model file not found: Other.mlmodelc");
  EXPECT_EQ(missing.filePath(), vadFolder() / "Other.mlmodelc");
  EXPECT_EQ(rootListings(), listingsBefore + 1);  // the repair downloaded afresh once

  // Published without their description files: both attempts fail the same way.
  const std::string diarizerHub = "Norvane/speaker-diarization-coreml";
  const std::string weights = "x";
  for (const char* model : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) {
    hub.addFile(diarizerHub, std::string(model) + "/weights/weight.bin", weights);
  }
  const std::vector<std::string> names = {"pyannote_segmentation.mlmodelc"};
  const FileError bare = fileErrorOf(
      [&] { DownloadUtils::loadModels(Repo::diarizer, names, models(), MLComputeUnits::cpuOnly); });
  const fs::path folder = models() / "speaker-diarization-coreml";
  EXPECT_EQ(bare.kind(), FileErrorCode::fileReadCorruptFile);
  EXPECT_STREQ(bare.what(), "Missing coremldata.bin in model: pyannote_segmentation.mlmodelc");
  EXPECT_EQ(bare.filePath(), folder / "pyannote_segmentation.mlmodelc" / "coremldata.bin");
  EXPECT_EQ(log.messagesContaining("Missing coremldata.bin in pyannote_segmentation.mlmodelc").size(),
            2u);  // once per attempt
}

TEST_F(ModelStoreTest, ContentDeliveryOnlyRepositoryFailsWithoutAnyRequest) {
  const std::vector<std::string> names = {"Encoder.mlmodelc"};
  const FileError error = fileErrorOf(
      [&] { DownloadUtils::loadModels(Repo::ostrelLite, names, models(), MLComputeUnits::all); });
  EXPECT_EQ(error.kind(), FileErrorCode::fileNoSuchFile);
  EXPECT_STREQ(error.what(), "Model files for ostrel-lite not found. Download via CDN first.");
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_EQ(warnings(), 1u);  // two attempts
  EXPECT_EQ(log.messagesContaining("Models not found in cache at ").size(), 2u);
}

TEST_F(ModelStoreTest, RepairDeletesAContentDeliveryFolderToo) {
  const fs::path folder = models() / "ostrel-lite";
  for (const auto& name : asrModels) hub_fixture::writeTinyModel(folder, name);
  std::ofstream(folder / "Encoder.mlmodelc" / "coremldata.bin", std::ios::trunc) << "broken";
  const std::vector<std::string> names = {"Preprocessor.mlmodelc", "Encoder.mlmodelc"};
  const FileError error =
      fileErrorOf([&] { DownloadUtils::loadModels(Repo::ostrelLite, names, models(), MLComputeUnits::all); });
  EXPECT_STREQ(error.what(), "Model files for ostrel-lite not found. Download via CDN first.");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(ModelStoreTest, CacheDeletionNeverFails) {
  DownloadUtils::clearModelCache(Repo::kokoro, models());  // never downloaded
  hub_fixture::writeTinyModel(models() / "kokoro", "kokoro_21_5s");
  DownloadUtils::clearModelCache(Repo::kokoro, models());
  EXPECT_FALSE(fs::exists(models() / "kokoro"));

  const fs::path support = *platform::folders::applicationSupport() / "Tessaro" / "Models";
  const fs::path cache = home.path() / ".cache" / "tessaro" / "Models";
  DownloadUtils::clearAllModelCaches();
  fs::create_directories(support / "x");
  fs::create_directories(cache / "y");
  DownloadUtils::clearAllModelCaches();
  EXPECT_FALSE(fs::exists(support));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(log.messagesContaining("All model caches cleared").size(), 2u);
}

}  // namespace model_store_tests
