/*
 * Drives the manager through its life cycle: synthesis is refused until initialize, works
 * afterwards, and is refused again after cleanup, while voice cloning needs no initialize. Most
 * tests place a complete scripted repository in the cache, so they run without downloads; the
 * cloning test publishes one on the local hub instead. Outcomes are read from results, files on
 * disk, log lines and the hub's list of requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTtsManager.hpp"
#include "tests/Tessaro/TTS/PocketTTS/PocketTtsHub.hpp"
#include "tests/support/ErrorCapture.hpp"
#include "tests/support/PocketTtsFixtures.hpp"
#include "tests/support/PocketTtsModelBuilder.hpp"

namespace pocket_tts_manager_tests {

namespace {

namespace fs = std::filesystem;
namespace scripted = testing_support::pocket_tts::scripted;
namespace fixtures = testing_support::pocket_tts;
using tessaro::PocketTTSError;
using tessaro::PocketTtsManager;

class PocketTtsManagerTest : public pocket_tts_hub::PocketTtsHubTest {
 protected:
  // The fallback text makes a missing error show up as a readable mismatch in the comparison.
  static std::string failureOf(const std::function<void()>& action) {
    const auto error = testing_support::errorThrownBy<PocketTTSError>(action);
    return error ? error->what() : "no PocketTTSError";
  }

  // The scripted repository already in the cache: nothing is downloaded. Speech ends at the
  // first frame, so a two-word text gives five frames after the voice's pre-fill.
  void writeCachedRepository() { scripted::writeSynthesisRepository(repoFolder(), {.logitByPosition = scripted::logitsFrom(0)}); }

  // Matches a part of the message, so callers can leave out whatever surrounds the text they look
  // for.
  std::size_t lines(const std::string& category, const std::string& text) const {
    std::size_t count = 0;
    for (const auto& entry : log.entries()) count += entry.category == category && entry.message.find(text) != std::string::npos;
    return count;
  }

  // Counts direct entries only; a subfolder counts as one, whatever it contains.
  std::size_t filesIn(const fs::path& folder) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
};

TEST_F(PocketTtsManagerTest, SynthesisNeedsInitialize) {
  // With the files already in place, the refusals below can only come from the missing initialize,
  // not from a missing model.
  writeCachedRepository();
  PocketTtsManager manager;
  EXPECT_FALSE(manager.isAvailable());
  const std::string message = "Model PocketTTS model not initialized not found";
  EXPECT_EQ(failureOf([&] { manager.synthesize("hello"); }), message);
  EXPECT_EQ(failureOf([&] { manager.synthesizeDetailed("hello"); }), message);
  EXPECT_EQ(failureOf([&] { manager.synthesize("hello", tessaro::PocketTtsVoiceData{}); }), message);

  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(lines("PocketTtsManager", "PocketTtsManager initialized"), 1u);
  // No voice is named, so the manager's default voice is used.
  const auto result = manager.synthesizeDetailed("hello world.", std::nullopt, 0.7f, false);
  EXPECT_EQ(result.frameCount, 5);
  EXPECT_EQ(lines("PocketTtsSynthesizer", "PocketTTS synthesizing: 'hello world.'"), 1u);
}

TEST_F(PocketTtsManagerTest, AFailedSynthesisToFileLeavesTheExistingFileAsItWas) {
  writeCachedRepository();
  // The output goes to the staging folder, apart from the cache, so that the file count at the end
  // sees nothing else.
  const auto output = staging.path() / "speech.wav";
  fixtures::writeFile(output, "earlier audio");
  PocketTtsManager manager;
  EXPECT_EQ(failureOf([&] { manager.synthesizeToFile("hello", output); }), "Model PocketTTS model not initialized not found");
  EXPECT_EQ(testing_support::readFile(output), "earlier audio");

  manager.initialize();
  // Setting an unknown voice raises no error; it surfaces only when the next synthesis needs the
  // voice. This covers a failure after initialize, where the first one came before it.
  manager.setDefaultVoice("nobody");
  EXPECT_ANY_THROW(manager.synthesizeToFile("hello", output));
  EXPECT_EQ(testing_support::readFile(output), "earlier audio");

  manager.synthesizeToFile("hello world.", output, "alba", 0.7f, true);
  const std::string written = testing_support::readFile(output);
  EXPECT_EQ(written.substr(0, 4), "RIFF");
  // A 44-byte WAV header, then 5 frames of 1920 samples at 2 bytes each: 19244 bytes.
  EXPECT_EQ(written.size(), 44u + 5u * 1920 * 2);
  EXPECT_EQ(filesIn(staging.path()), 1u);  // no temporary file left beside it
  EXPECT_EQ(lines("PocketTtsManager", "Saved synthesized audio to: speech.wav"), 1u);
}

TEST_F(PocketTtsManagerTest, CleanupThenInitializeLoadsNothingAgain) {
  writeCachedRepository();
  PocketTtsManager manager;
  manager.initialize();
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(failureOf([&] { manager.synthesize("hello"); }), "Model PocketTTS model not initialized not found");
  // The models on disk are gone; the store still holds them.
  for (const auto& name : fixtures::generationModels) fs::remove_all(repoFolder() / (name + ".mlmodelc"));
  manager.initialize();
  // The log covers both initialize calls, so a single line means that the second one loaded
  // nothing.
  EXPECT_EQ(lines("PocketTtsModelStore", "Loading PocketTTS CoreML models..."), 1u);
  // Synthesis has to work as well, since a manager that merely reported success would pass the log
  // check.
  EXPECT_EQ(manager.synthesizeDetailed("hello world.", "alba", 0.0f, false).frameCount, 5);
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(PocketTtsManagerTest, CloningWithoutInitializeFetchesTheEncoderFromTheHub) {
  publishRepository();
  // The scripted encoder is needed because the test checks the frames it returns, and
  // publishRepository leaves the encoder out unless asked.
  scripted::writeMimiEncoder(staging.path());
  hub.addFolder(pocket_tts_hub::repository, pocket_tts_hub::encoder, staging.path() / pocket_tts_hub::encoder);
  PocketTtsManager manager;
  EXPECT_FALSE(manager.isVoiceCloningAvailable());

  // The encoder is not on disk yet, so this call has to download and load it before it can clone.
  const auto voice = manager.cloneVoice(std::vector<float>(24000, 0.5f));
  EXPECT_EQ(voice.promptLength, 13);
  EXPECT_TRUE(fs::exists(encoderFolder()));
  EXPECT_TRUE(manager.isVoiceCloningAvailable());
  // Fetching the encoder must not make the manager look ready for synthesis.
  EXPECT_FALSE(manager.isAvailable());

  const auto saved = staging.path() / "voice.bin";
  manager.saveClonedVoice(voice, saved);
  EXPECT_EQ(manager.loadClonedVoice(saved), voice);
  // 100 samples last about 0.004 s, printed as 0.0s. The length limit also holds once the encoder
  // is loaded.
  EXPECT_EQ(failureOf([&] { manager.cloneVoice(std::vector<float>(100)); }),
            "Processing failed: Audio too short for voice cloning: 0.0s (minimum 1.0s required)");
}

TEST_F(PocketTtsManagerTest, AVoiceNamedInACallIsUsedForThatCallOnly) {
  writeCachedRepository();
  fixtures::writeVoice(repoFolder(), "second", 0.5f);
  // There is no voice called "nobody", yet construction and initialize succeed, because the
  // default voice is not needed until a synthesis falls back on it.
  PocketTtsManager manager("nobody");
  manager.initialize();
  EXPECT_NO_THROW(manager.synthesize("hello world.", "second", 0.0f, false));
  // Still fails after the successful call above, which proves that "second" did not become the
  // default.
  EXPECT_ANY_THROW(manager.synthesize("hello world.", std::nullopt, 0.0f, false));
  manager.setDefaultVoice("alba");
  EXPECT_NO_THROW(manager.synthesize("hello world.", std::nullopt, 0.0f, false));
}

}  // namespace

}  // namespace pocket_tts_manager_tests
