/*
 * Drives Qwen3StreamingManager with silence, for which the scripted model gives a text whose
 * length follows from the sample count, so a transcript shows how much audio a pass covered. Audio
 * goes in through addAudio, which returns a result only when a pass ran; finish returns the
 * closing result and, on success, empties the buffer. The tests follow the buffered duration, the
 * count of new samples and the captured log through passes, trimming, failures, reconfiguration,
 * shared ownership and concurrent calls. Audio is counted at 16000 samples per second.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>

#include "Tessaro/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3StreamingManager.hpp"
#include "tests/Tessaro/ASR/Qwen3/Qwen3TestSupport.hpp"
#include "tests/support/ErrorCapture.hpp"

namespace qwen3_streaming_manager_tests {

using platform::LogLevel;
using tessaro::Qwen3AsrError;
using tessaro::Qwen3StreamingConfig;
using tessaro::Qwen3StreamingManager;
using tessaro::Qwen3StreamingResult;
using testing_support::errorThrownBy;
using testing_support::Qwen3ModelBuilder;

namespace {

// Silence is code 0 in every frame, which answers "a": a pass over n mel frames' worth of audio
// transcribes one "a" per encoder frame (up to the cache's budget).
class Qwen3StreamingTest : public qwen3_test::ManagerTest {
 protected:
  void SetUp() override { load(Qwen3ModelBuilder().vocabulary({{0, "a"}})); }

  // The transcript expected of a pass over this many samples: 160 samples make one mel frame, and
  // the builder turns mel frames into encoder frames. 32000 samples are 200 mel frames.
  static std::string as(std::int64_t samples) {
    return std::string(static_cast<std::size_t>(Qwen3ModelBuilder::encoderFramesFor(samples / 160)), 'a');
  }
  // Counts the timing lines logged so far. The log lasts for the whole test, so a test that wants
  // to show that no pass ran compares the count before and after.
  std::size_t passes() const { return log.messagesContaining("Timing: ").size(); }
};

std::vector<float> silence(std::size_t samples) { return std::vector<float>(samples, 0.0f); }

Qwen3StreamingConfig configWith(double minAudio, double chunk, double maxAudio = 30.0,
                                std::optional<tessaro::Qwen3AsrConfig::Language> language = std::nullopt) {
  Qwen3StreamingConfig config;
  config.minAudioSeconds = minAudio;
  config.chunkSeconds = chunk;
  config.maxAudioSeconds = maxAudio;
  config.language = language;
  return config;
}

}  // namespace

TEST_F(Qwen3StreamingTest, PassesComeWithEnoughNewAudio) {
  Qwen3StreamingManager streaming(sharedManager);
  for (int call = 1; call <= 8; ++call) {
    // 8000 samples are 0.5 s, so calls 4 and 8 each complete another 2 s of new audio. The result
    // covers the whole buffer, not just the new part: call 8 reports 64000 samples and 4.0 s.
    const auto result = streaming.addAudio(silence(8000));
    if (call == 4 || call == 8) {
      ASSERT_TRUE(result) << call;
      EXPECT_EQ(*result, (Qwen3StreamingResult{as(8000 * call), call / 2.0, false}));
      EXPECT_EQ(streaming.currentTranscript(), as(8000 * call));
    } else {
      EXPECT_FALSE(result) << call;
    }
  }
  EXPECT_EQ(passes(), 2u);
  // The log line quotes at most 50 characters of the transcript. The text for 2 s fits whole,
  // while the one for 4 s is cut.
  EXPECT_THAT(log.messagesContaining("Streaming update: "),
              testing::ElementsAre("Streaming update: 2.0s audio -> \"" + as(32000) + "...\"",
                                   "Streaming update: 4.0s audio -> \"" + std::string(50, 'a') + "...\""));

  // 1.5 s pieces: enough audio but too little new audio first; the second call passes over 3 s.
  streaming.reset();
  EXPECT_FALSE(streaming.addAudio(silence(24000)));
  const auto second = streaming.addAudio(silence(24000));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->audioDuration, 3.0);
}

TEST_F(Qwen3StreamingTest, APassKeepsTheLatestThirtySeconds) {
  load(Qwen3ModelBuilder().script(0, 151645));  // silence ends at once: only the buffer matters here
  Qwen3StreamingManager streaming(sharedManager);
  // 456000 samples are 28.5 s, under the limit. This pass uses up the new audio, so the next call
  // has to bring a full 2 s again; the buffer then holds 30.5 s, and the oldest 0.5 s, 8000
  // samples, must go.
  ASSERT_TRUE(streaming.addAudio(silence(456000)));
  const auto result = streaming.addAudio(silence(32000));  // 488000 samples at the pass
  ASSERT_TRUE(result);
  EXPECT_EQ(result->audioDuration, 30.0);
  EXPECT_EQ(streaming.currentAudioDuration(), 30.0);
  EXPECT_TRUE(log.contains(LogLevel::debug, "Trimmed 8000 samples to stay under 30.000000s limit"));
}

TEST_F(Qwen3StreamingTest, FinishCases) {
  Qwen3StreamingManager streaming(sharedManager);
  // Finishing with nothing buffered is no error: it gives an empty final result.
  EXPECT_EQ(streaming.finish(), (Qwen3StreamingResult{"", 0.0, true}));

  // Directly after a pass: no new audio, no transcription; the pass's text; then empty.
  ASSERT_TRUE(streaming.addAudio(silence(32000)));
  const auto afterPass = passes();
  EXPECT_EQ(streaming.finish(), (Qwen3StreamingResult{as(32000), 2.0, true}));
  EXPECT_EQ(passes(), afterPass);
  EXPECT_EQ(streaming.currentAudioDuration(), 0.0);
  EXPECT_EQ(streaming.currentTranscript(), "");

  // Too little audio for a pass.
  EXPECT_FALSE(streaming.addAudio(silence(12000)));
  // 12000 samples are 0.75 s. The duration is still reported, but the text stays empty and no pass
  // runs.
  EXPECT_EQ(streaming.finish(), (Qwen3StreamingResult{"", 0.75, true}));
  EXPECT_EQ(passes(), afterPass);

  // New audio after a pass: a last pass over the whole buffer, untrimmed.
  ASSERT_TRUE(streaming.addAudio(silence(32000)));
  // These 0.5 s are too little new audio for a pass of their own, so finish has to pick them up:
  // 32000 + 8000 = 40000 samples, 2.5 s.
  EXPECT_FALSE(streaming.addAudio(silence(8000)));
  EXPECT_EQ(streaming.finish(), (Qwen3StreamingResult{as(40000), 2.5, true}));
  EXPECT_TRUE(log.contains(LogLevel::info, "Streaming finished: 2.5s audio"));
}

TEST_F(Qwen3StreamingTest, AFailedPassIsRetriedAndAFailedFinishKeepsTheUtterance) {
  // A recogniser without models makes a pass fail after the audio was appended, which is the state
  // this test needs.
  const auto unloaded = std::make_shared<tessaro::Qwen3AsrManager>(qwen3_test::processor("arm64"));
  Qwen3StreamingManager streaming(unloaded);
  const auto failed = errorThrownBy<Qwen3AsrError>([&] { streaming.addAudio(silence(32000)); });
  ASSERT_TRUE(failed);
  EXPECT_STREQ(failed->what(), "Generation failed: Models not loaded");
  EXPECT_EQ(streaming.currentTranscript(), "");
  EXPECT_EQ(streaming.currentAudioDuration(), 2.0);
  // The failed finish must throw before it clears anything, otherwise the utterance could not be
  // transcribed once the models are there.
  EXPECT_THROW(streaming.finish(), Qwen3AsrError);
  EXPECT_EQ(streaming.currentAudioDuration(), 2.0);

  unloaded->loadModels(folder.path(), platform::ml::MLComputeUnits::cpuOnly);
  const auto retried = streaming.addAudio({});  // the counter still says 2 s are new
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->transcript, as(32000));
}

TEST_F(Qwen3StreamingTest, ConfigurationIsCheckedAndKeepsTheBuffer) {
  // One second satisfies the 0.5 s minimum, but the 100 s chunk holds the pass back until the
  // configuration changes.
  Qwen3StreamingManager streaming(sharedManager, configWith(0.5, 100.0));
  EXPECT_FALSE(streaming.addAudio(silence(16000)));
  streaming.configure(configWith(0.5, 1.0, 30.0, tessaro::Qwen3AsrConfig::Language::english));
  EXPECT_EQ(streaming.currentAudioDuration(), 1.0);
  // The second buffered before configure still counts as new and now fills the 1 s chunk, so a
  // call that adds no samples starts the pass.
  ASSERT_TRUE(streaming.addAudio({}));
  EXPECT_EQ(timing("prompt"), "36");  // the recogniser was asked for English

  struct Case {
    Qwen3StreamingConfig config;
    const char* text;
  };
  const Case cases[] = {
      {configWith(NAN, 2.0), "Generation failed: minAudioSeconds must be finite"},
      {configWith(1.0, -1.0), "Generation failed: chunkSeconds must not be negative"},
      {configWith(1.0, 2.0, INFINITY), "Generation failed: maxAudioSeconds must be finite"},
      {configWith(1.0, 2.0, 6e14), "Generation failed: maxAudioSeconds exceeds the 64-bit sample range"},
  };
  for (const Case& c : cases) {
    const auto error = errorThrownBy<Qwen3AsrError>([&] { streaming.configure(c.config); });
    ASSERT_TRUE(error) << c.text;
    EXPECT_STREQ(error->what(), c.text);
    // The constructor applies the same checks as configure, so a manager can't start out with a
    // configuration that configure would refuse.
    EXPECT_THROW(Qwen3StreamingManager(sharedManager, c.config), Qwen3AsrError);
  }
  // At 16000 samples per second 5e14 s are 8e18 samples, below the 64-bit maximum of about
  // 9.22e18; the refused 6e14 s would be 9.6e18.
  EXPECT_NO_THROW(configWith(1.0, 2.0, 5e14).validate());
}

TEST_F(Qwen3StreamingTest, TheRecogniserLivesAsLongAsTheStreamingManager) {
  auto recogniser = std::make_shared<tessaro::Qwen3AsrManager>(qwen3_test::processor("arm64"));
  recogniser->loadModels(folder.path(), platform::ml::MLComputeUnits::cpuOnly);
  const std::weak_ptr<tessaro::Qwen3AsrManager> watch = recogniser;
  {
    // Moving the handle in leaves the streaming manager as the sole owner. A copy would keep the
    // recogniser alive from here and the expiry check after the block would fail.
    Qwen3StreamingManager streaming(std::move(recogniser));
    // The host's handle is gone; the next pass still has a recogniser to run on.
    const auto result = streaming.addAudio(silence(32000));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->transcript, as(32000));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  const auto refused = errorThrownBy<Qwen3AsrError>([] { Qwen3StreamingManager(nullptr); });
  ASSERT_TRUE(refused);
  EXPECT_STREQ(refused->what(), "Generation failed: The streaming manager was given no recogniser");
}

TEST_F(Qwen3StreamingTest, ConcurrentCallsDuringAPassGoOn) {
  // A pass runs without the manager's lock: a second thread's calls are served meanwhile, and
  // nothing appended is lost.
  Qwen3StreamingManager streaming(sharedManager);
  std::thread passer([&] { EXPECT_TRUE(streaming.addAudio(silence(32000))); });
  for (int i = 0; i < 10; ++i) {
    // Ten pieces of 800 samples add 8000 to the other thread's 32000. The sum, 40000 samples or
    // 2.5 s, is the same whichever thread appends first.
    streaming.addAudio(silence(800));
    streaming.currentTranscript();
  }
  // The totals hold only once both threads have appended, and a std::thread destroyed while still
  // joinable ends the process.
  passer.join();
  EXPECT_EQ(streaming.currentAudioDuration(), 2.5);
  EXPECT_EQ(streaming.finish().audioDuration, 2.5);
}

}  // namespace qwen3_streaming_manager_tests
