/*
 * Loads the voice detection model from a test hub and checks where the files land, what is logged
 * and which errors reach the caller. publish() has to run before a manager that loads is built,
 * since the constructor fetches the model. The scripted model returns the first sample of each
 * 4096-sample chunk as its probability, which lets the tests write probabilities straight into
 * audio. Hub, home and log are shared within a test, so requests and log entries add up and the
 * order of the checks matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Tessaro/Shared/AudioConverter.hpp"
#include "tests/Tessaro/HubFixture.hpp"
#include "tests/Tessaro/VAD/VadTestSupport.hpp"
#include "tests/support/AudioFixtures.hpp"

namespace vad_loading_tests {

namespace fs = std::filesystem;
using platform::audio::AudioFormat;
using platform::audio::AudioPCMBuffer;
using platform::audio::SampleType;
using tessaro::VadConfig;
using tessaro::VadError;
using tessaro::VadManager;
using tessaro::VadResult;
using tessaro::VadSegment;
using testing_support::VadModelBuilder;

namespace {

const std::string modelFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";

std::vector<float> probabilitiesOf(const std::vector<VadResult>& results) {
  std::vector<float> probabilities;
  for (const auto& result : results) probabilities.push_back(result.probability);
  return probabilities;
}

class VadLoadingTest : public hub_fixture::HubTest {
 protected:
  void publish() { VadModelBuilder::publish(hub, staging.path()); }
  fs::path defaultModels() const { return home.path() / "Library" / "Application Support" / "Tessaro" / "Models"; }
};

}  // namespace

TEST_F(VadLoadingTest, LoadsFromTheHubIntoTheHomeThenRunsFilesBuffersAndSegmentation) {
  publish();
  VadManager manager{VadConfig::default_()};
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_TRUE(fs::exists(defaultModels() / "silero-vad-coreml" / modelFile / "coremldata.bin"));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "VAD model loaded successfully"));
  const auto entries = log.entries();
  // The entries are searched directly because category and subsystem have to match as well as the
  // text.
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
    return entry.category == "VadManager" && entry.subsystem == "com.norvane" && entry.message == "VAD model loaded successfully";
  }));
  const auto initialized = log.messagesContaining("VAD system initialized in ");
  ASSERT_EQ(initialized.size(), 1u);
  // MatchesRegex has to match the whole string, so exactly two decimals and the closing s are
  // checked.
  EXPECT_THAT(initialized[0], testing::MatchesRegex("VAD system initialized in [0-9]+\\.[0-9]{2}s"));

  // A buffer already in the target format is used unchanged, so coded probabilities come back.
  const std::vector<float> coded = {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f};
  // Seven probabilities at 4096 samples each make 28672 samples.
  const auto samples = VadModelBuilder::audioFor(coded, 28672);
  auto buffer = *AudioPCMBuffer::make(*AudioFormat::make(SampleType::float32, 16000, 1, false), 28672);
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
  buffer.setFrameLength(28672);
  EXPECT_EQ(probabilitiesOf(manager.process(buffer)), coded);
  // Speech ends at sample 8192 and starts again at 24576; with padding of 1600 samples this gives
  // 9792 / 16000 = 0.612 and 22976 / 16000 = 1.436, while the last end is held at 28672 / 16000 =
  // 1.792.
  EXPECT_EQ(manager.segmentSpeech(samples, {}), (std::vector<VadSegment>{{0.0, 0.612}, {1.436, 1.792}}));

  // A 48 kHz stereo file is converted first: one result per 4096 converted samples.
  const auto file = testing_support::writeStereoSine48k(staging.path(), 48000);
  const auto converted = tessaro::AudioConverter().resampleAudioFile(file);
  // One second at 48000 Hz becomes 16000 samples, which fill three chunks and part of a fourth.
  ASSERT_EQ(converted.size(), 16000u);
  const auto results = manager.process(file);
  ASSERT_EQ(results.size(), 4u);
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].probability, converted[i * 4096]);
  EXPECT_EQ(probabilitiesOf(manager.process(std::span<const float>(converted))), probabilitiesOf(results));

  // A second manager finds the cache and asks the hub nothing.
  const auto requests = hub.requestCount();
  VadManager cached{VadConfig::default_()};
  EXPECT_TRUE(cached.isAvailable());
  EXPECT_EQ(hub.requestCount(), requests);
}

TEST_F(VadLoadingTest, ModelDirectoryAndSkippedLoading) {
  publish();
  VadManager skipped(true, VadConfig::default_());
  EXPECT_FALSE(skipped.isAvailable());
  EXPECT_EQ(hub.requestCount(), 0u);

  const fs::path base = staging.path() / "base";
  VadManager placed(VadConfig::default_(), base);
  EXPECT_TRUE(placed.isAvailable());
  EXPECT_TRUE(fs::exists(base / "Models" / "silero-vad-coreml" / modelFile / "coremldata.bin"));
  // This has to be checked before the next manager loads, because that one creates the default
  // directory.
  EXPECT_FALSE(fs::exists(defaultModels()));

  VadManager loaded(false, VadConfig::default_());
  EXPECT_TRUE(loaded.isAvailable());
  EXPECT_TRUE(fs::exists(defaultModels() / "silero-vad-coreml" / modelFile));
}

TEST_F(VadLoadingTest, StoreErrorsReachTheCallerUnchanged) {
  // The hub lists the repository but holds no model: both attempts fail and the store's own
  // error, not a VAD error, comes out.
  hub.addFile(VadModelBuilder::hubRepository, "config.json", "{}");
  // Handlers are tried in order, so a VadError meets its own handler and is reported before the
  // general one can accept it.
  try {
    VadManager manager{VadConfig::default_()};
    ADD_FAILURE() << "loaded";
  } catch (const VadError& error) {
    ADD_FAILURE() << "wrapped: " << error.what();
  } catch (const std::exception& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr(modelFile));
  }
  // The first failure is logged once, though both attempts fail, and the closing message with the
  // time does not appear.
  EXPECT_EQ(log.messagesContaining("First load failed: ").size(), 1u);
  EXPECT_TRUE(log.messagesContaining("VAD system initialized in ").empty());
}

}  // namespace vad_loading_tests
