#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelRegistry.hpp"
#include "TovinMacOSBridge/Audio/OfflineASRManager.hpp"
#include "TovinMacOSBridge/Messages/Base64.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/OfflineModelFixtures.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/SocketBridgeTest.hpp"
#include "tests/support/SystemLogCapture.hpp"

namespace offline_dictation_end_to_end_tests {

namespace {

namespace fs = std::filesystem;
using namespace tovin;
using testing::ElementsAreArray;
using testing_support::eventually;
using testing_support::OfflineModelFixtures;

using Status = OfflineModelStatusPayload;

// The bridge with the real offline manager, talked to over its socket, with the models served
// by a local hub: "parakeet" from its hub repository, "ostrel-lite" as plain files whose
// addresses the main application sends.
class OfflineDictationEndToEndTest : public testing_support::SocketBridgeTest {
 protected:
  OfflineDictationEndToEndTest() {
    for (const char* name : {"MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                             "http_proxy", "https_proxy"}) {
      environment.unset(name);
    }
    environment.set("REGISTRY_URL", hub.baseUrl());
    components.offlineASRManager = manager;
    liteFiles = OfflineModelFixtures::serveFiles(hub, OfflineModelFixtures::ostrelLite(), "lite", staging.path());
    OfflineModelFixtures::publishParakeet(hub, staging.path());
    launch();
  }
  ~OfflineDictationEndToEndTest() override {
    // The bridge's jobs use the hub: they end first.
    shutdown();
    tessaro::ModelRegistry::clearBaseURL();
    tessaro::DownloadUtils::resetSharedSession();
  }

  void send(MessageType type, std::optional<Payload> payload = std::nullopt,
            std::optional<std::string> id = std::nullopt) {
    client->sendFrame(encodeMessage(Message(type, std::move(id), std::move(payload))));
  }
  void start(bool offlineMode, const std::string& model) {
    BootstrapPayload bootstrap{"t", "s1", "2.0", config(offlineMode, model)};
    send(MessageType::bootstrap, bootstrap);
    ASSERT_TRUE(next(MessageType::bootstrapAck));
  }
  static BridgeConfig config(bool offlineMode, const std::string& model) {
    BridgeConfig config;
    config.offlineModeEnabled = offlineMode;
    config.transcriptionModel = model;
    return config;
  }
  void downloadLite(const std::string& version = "2025.1") {
    send(MessageType::downloadOfflineModel, DownloadOfflineModelPayload{"ostrel-lite", version, liteFiles});
  }
  // The statuses up to the first whose status is `last`.
  std::vector<Status> statusesUntil(const std::string& last) {
    std::vector<Status> statuses;
    while (auto frame = next(MessageType::offlineModelStatus)) {
      statuses.push_back(*decodeMessage(*frame).payloadAs<Status>());
      if (statuses.back().status == last) break;
    }
    return statuses;
  }
  // Says both words of the two models through send_offline_audio_chunk and stops: the
  // transcript that comes back.
  std::string dictate() {
    const auto bytes = OfflineModelFixtures::chunkBytes(OfflineModelFixtures::bothWords(16000));
    const std::size_t half = bytes.size() / 2;
    for (auto part : {std::span(bytes).first(half), std::span(bytes).subspan(half)}) {
      send(MessageType::sendOfflineAudioChunk, OfflineAudioChunkPayload{base64Encode(part)});
    }
    send(MessageType::stopAudioRecording);
    const auto frame = next(MessageType::offlineTranscript);
    if (!frame) return "no transcript";
    return decodeMessage(*frame).payloadAs<OfflineTranscriptPayload>()->text;
  }
  std::string downloadedModels(const std::string& id) {
    send(MessageType::getDownloadedModels, std::nullopt, id);
    return next(MessageType::downloadedModels).value_or("no answer");
  }
  bool requested(const std::string& pathPart) {
    for (const auto& request : hub.requests()) {
      if (request.path.find(pathPart) != std::string::npos) return true;
    }
    return false;
  }

  testing_support::ScopedEnvironment environment;
  testing_support::TemporaryFolder staging;
  testing_support::LocalHub hub;
  std::shared_ptr<OfflineASRManager> manager = std::make_shared<OfflineASRManager>();
  std::map<std::string, std::string> liteFiles;
  const std::string parakeetRepository =
      tessaro::AsrModelVersions::repo(tessaro::AsrModelVersion::v2).remotePath();
  testing_support::SystemLogCapture log;
};

TEST_F(OfflineDictationEndToEndTest, TheLiteModelIsDownloadedFromItsAddressesDictatedWithAndDeleted) {
  start(true, "ostrel-lite");
  EXPECT_THAT(statusesUntil("idle"), ElementsAreArray({Status{"idle", 0, std::nullopt}}));
  downloadLite();
  std::vector<Status> expected{{"downloading", 0, std::nullopt}};
  for (std::size_t k = 1; k <= liteFiles.size(); ++k) {
    expected.push_back({"downloading", static_cast<double>(k) / static_cast<double>(liteFiles.size()), std::nullopt});
  }
  expected.push_back({"ready", 1, std::nullopt});
  EXPECT_EQ(statusesUntil("ready"), expected);
  EXPECT_EQ(downloadedModels("m1"),
            R"({"type":"downloaded_models","id":"m1","payload":{"models":{"ostrel-lite":true,"parakeet":false}}})");

  EXPECT_EQ(dictate(), "lite words");

  send(MessageType::deleteOfflineModel, DeleteOfflineModelPayload{"ostrel-lite"}, "d1");
  EXPECT_EQ(next(MessageType::downloadedModels),
            R"({"type":"downloaded_models","id":"d1","payload":{"models":{"ostrel-lite":false,"parakeet":false}}})");
  EXPECT_FALSE(fs::exists(OfflineASRManager::modelFolder("ostrel-lite")));
  send(MessageType::getOfflineModelStatus, std::nullopt, "q1");
  const auto status = next(MessageType::offlineModelStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(decodeMessage(*status).id, "q1");
  EXPECT_EQ(*decodeMessage(*status).payloadAs<Status>(), (Status{"idle", 0, std::nullopt}));
}

TEST_F(OfflineDictationEndToEndTest, AnAddressOutsideHttpIsRefusedWithNothingWritten) {
  start(false, "ostrel-lite");
  statusesUntil("idle");
  liteFiles["extra.bin"] = "file:///etc/passwd";
  downloadLite();
  const auto statuses = statusesUntil("error");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().status, "error");
  EXPECT_THAT(statuses.back().error.value_or(""), testing::HasSubstr("only http and https"));
  EXPECT_FALSE(fs::exists(OfflineASRManager::modelFolder("ostrel-lite")));
  EXPECT_EQ(hub.downloadCount(), 0u);
}

// The main application switches to "parakeet" while the lite files are still coming: the lite
// files land in their own folder, and the bridge ends with the parakeet engine, which hears
// the dictation.
TEST_F(OfflineDictationEndToEndTest, AModelSwitchDuringADownloadEndsWithTheChosenModelConcurrently) {
  start(false, "ostrel-lite");
  statusesUntil("idle");
  hub.holdUntilReleased("cdn/lite/resolve/main/parakeet_vocab.json");
  downloadLite();
  ASSERT_TRUE(eventually([&] { return requested("cdn/lite/resolve/main/parakeet_vocab.json"); }));
  send(MessageType::configurationChange, config(true, "parakeet"));
  ASSERT_TRUE(eventually([&] { return requested(parakeetRepository + "/resolve/main/"); }));
  hub.releaseHolds();
  // The lite download completes its folder, then finds the parakeet engine loaded (or waits
  // for its load).
  ASSERT_TRUE(eventually([&] { return fs::exists(OfflineASRManager::modelFolder("ostrel-lite") / ".version"); }));
  ASSERT_TRUE(eventually([&] { return manager->isReady() && manager->sharedDownloadCallers() == 0; }));
  EXPECT_EQ(manager->currentModel(), "parakeet");
  EXPECT_EQ(downloadedModels("m2"),
            R"({"type":"downloaded_models","id":"m2","payload":{"models":{"ostrel-lite":true,"parakeet":true}}})");
  EXPECT_EQ(dictate(), "hello world");
}

// A dictation stops while "parakeet" is still loading, and the main application switches back
// to "ostrel-lite" before that load ends: the parakeet engine is not kept, and the dictation is
// transcribed by the lite model, loaded from disk.
TEST_F(OfflineDictationEndToEndTest, AModelSwitchDuringATranscriptionsLoadTranscribesWithTheChosenModelConcurrently) {
  start(false, "ostrel-lite");
  statusesUntil("idle");
  downloadLite();
  ASSERT_FALSE(statusesUntil("ready").empty());
  const std::string parakeetVocabulary = parakeetRepository + "/resolve/main/parakeet_vocab.json";
  hub.holdUntilReleased(parakeetVocabulary);
  send(MessageType::configurationChange, config(true, "parakeet"));
  ASSERT_TRUE(eventually([&] { return requested(parakeetVocabulary); }));
  const auto bytes = OfflineModelFixtures::chunkBytes(OfflineModelFixtures::bothWords(16000));
  send(MessageType::sendOfflineAudioChunk, OfflineAudioChunkPayload{base64Encode(bytes)});
  send(MessageType::stopAudioRecording);
  // The transcription waits for the running parakeet load.
  ASSERT_TRUE(eventually([&] { return !log.messagesContaining("A model load is running; waiting for it").empty(); }));
  send(MessageType::configurationChange, config(true, "ostrel-lite"));
  ASSERT_TRUE(eventually([&] { return manager->currentModel() == "ostrel-lite"; }));
  hub.releaseHolds();
  const auto frame = next(MessageType::offlineTranscript);
  ASSERT_TRUE(frame);
  EXPECT_EQ(decodeMessage(*frame).payloadAs<OfflineTranscriptPayload>()->text, "lite words");
  EXPECT_EQ(manager->currentModel(), "ostrel-lite");
  EXPECT_TRUE(manager->isReady());
}

}  // namespace

}  // namespace offline_dictation_end_to_end_tests
