/*
 * Drives the streaming recognizer with scripted engines and checks its windows, transcripts,
 * errors and shutdown. Audio goes in through push() or streamAudio(), is collected into
 * overlapping windows, and each window goes to an engine whose results come back as updates and as
 * confirmed or volatile text. Position audio, whose sample values are their own indexes, shows
 * exactly which samples a window held; coded speech, whose words sit on known frames, shows what
 * was decoded. Decoding runs apart from the pushing thread, so tests wait on windows, updates or
 * finish() before they compare.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "Platform/Audio/AudioFile.hpp"
#include "Tessaro/ASR/Streaming/StreamingAsrError.hpp"
#include "Tessaro/Shared/AudioConverter.hpp"
#include "tests/Tessaro/ASR/Streaming/StreamingFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/ErrorCapture.hpp"

namespace streaming_asr_manager_tests {

using platform::LogLevel;
using tessaro::AudioSource;
using tessaro::StreamingAsrConfig;
using tessaro::StreamingAsrError;
using tessaro::StreamingAsrErrorCase;
using tessaro::StreamingAsrManager;
using tessaro::StreamingTranscriptionUpdate;
using testing::ElementsAre;
using testing_support::CodedSpeech;
using testing_support::positionAudio;
using testing_support::RecordedWindow;
using testing_support::ScriptedStreamingEngines;

namespace {

// Seconds times 16000: 11 s gives 176000 and 2 s gives 32000. The first window has no left
// context, so it needs 176000 + 32000 = 208000 samples; a later one holds up to 240000.
constexpr std::int64_t kC = 176000;  // the streaming preset's chunk, left and right context
constexpr std::int64_t kL = 32000;
constexpr std::int64_t kR = 32000;

// Starts from the streaming preset so that the windows stay those of the constants above and only
// the confirmation decision varies.
StreamingAsrConfig withConfirmation(double minContext, double threshold) {
  auto config = StreamingAsrConfig::streaming();
  config.minContextForConfirmation = minContext;
  config.confirmationThreshold = threshold;
  return config;
}

class StreamingAsrManagerTest : public streaming_fixture::StreamingTest {};

}  // namespace

TEST(StreamingAsrConfigTest, PresetsAndSampleCounts) {
  struct Case {
    const char* what;
    StreamingAsrConfig config;
    StreamingAsrConfig fields;
    std::int64_t chunk, left, right;
  };
  // Fields two to four of a config are not all contexts: the third is the left context and the
  // fourth the right one. For custom(), the second field is 0.75 for a chunk of 1.5, half of it,
  // but 1.0 for a chunk of 4.0. The last row shows that sample counts are cut, not rounded:
  // 0.00009 s is 1.44 samples and gives 1, 0.00019 s is 3.04 and gives 3, 0.00006 s is 0.96 and
  // gives 0.
  const Case cases[] = {
      {"default", StreamingAsrConfig::default_(), {15.0, 2.0, 10.0, 2.0, 10.0, 0.85}, 240000, 160000, 32000},
      {"streaming", StreamingAsrConfig::streaming(), {11.0, 1.0, 2.0, 2.0, 10.0, 0.8}, 176000, 32000, 32000},
      {"custom short", StreamingAsrConfig::custom(1.5, 0.7), {1.5, 0.75, 10.0, 2.0, 10.0, 0.7}, 24000, 160000, 32000},
      {"custom long", StreamingAsrConfig::custom(4.0, 0.9), {4.0, 1.0, 10.0, 2.0, 10.0, 0.9}, 64000, 160000, 32000},
      {"truncated", {0.00009, 0, 0.00019, 0.00006, 0, 0}, {0.00009, 0, 0.00019, 0.00006, 0, 0}, 1, 3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.config, c.fields) << c.what;
    EXPECT_EQ(c.config.chunkSamples(), c.chunk) << c.what;
    EXPECT_EQ(c.config.leftContextSamples(), c.left) << c.what;
    EXPECT_EQ(c.config.rightContextSamples(), c.right) << c.what;
  }
  const auto engine = StreamingAsrConfig::streaming().asrConfig();
  EXPECT_EQ(engine.sampleRate, 16000);
  EXPECT_EQ(engine.tdtConfig, tessaro::TdtConfig(true, 10, {0, 1, 2, 3, 4}, 8192, 20, 150, 5));
  EXPECT_TRUE(engine.streamingEnabled);
  EXPECT_EQ(engine.streamingThreshold, 480000);
}

// The texts are compared in full, so any change of wording in what() has to be made here as well.
// Factories that take a source or a detail put it after the colon; the last two cases have a fixed
// text.
TEST(StreamingAsrErrorTest, EveryCaseHasItsText) {
  struct Case {
    StreamingAsrError error;
    StreamingAsrErrorCase kind;
    const char* text;
  };
  const Case cases[] = {
      {StreamingAsrError::streamAlreadyExists(AudioSource::microphone), StreamingAsrErrorCase::streamAlreadyExists,
       "A stream already exists for source: microphone"},
      {StreamingAsrError::streamAlreadyExists(AudioSource::system), StreamingAsrErrorCase::streamAlreadyExists,
       "A stream already exists for source: system"},
      {StreamingAsrError::audioBufferProcessingFailed("bad buffer"), StreamingAsrErrorCase::audioBufferProcessingFailed,
       "Audio buffer processing failed: bad buffer"},
      {StreamingAsrError::audioConversionFailed("no rate"), StreamingAsrErrorCase::audioConversionFailed,
       "Audio conversion failed: no rate"},
      {StreamingAsrError::modelProcessingFailed("decoder"), StreamingAsrErrorCase::modelProcessingFailed,
       "Model processing failed: decoder"},
      {StreamingAsrError::invalidConfiguration("chunk"), StreamingAsrErrorCase::invalidConfiguration,
       "Invalid configuration: chunk"},
      {StreamingAsrError::modelsNotLoaded(), StreamingAsrErrorCase::modelsNotLoaded, "ASR models have not been loaded"},
      {StreamingAsrError::bufferOverflow(), StreamingAsrErrorCase::bufferOverflow, "Audio buffer overflow occurred"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_STREQ(c.error.what(), c.text);
  }
}

// A bad configuration is accepted by create() and refused by start(), before any engine is made or
// any request goes to the hub. The refusal leaves the recognizer unstarted, so finish() still
// returns an empty text.
TEST_F(StreamingAsrManagerTest, UnusableConfigurationsAreRefusedByBothStarts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    StreamingAsrConfig config;
    const char* message;
  };
  // Half a sample, 1/32000 s, is cut to zero and refused like a chunk of 0. The long cases pass
  // the range of a 64-bit count, about 9.2e18: 1e16 s is 1.6e20 samples on its own, while 3e14 s
  // is 4.8e18 and fits, so only the sum of the three parts is too long.
  const Case cases[] = {
      {{nan, 1, 2, 2, 10, 0.8}, "chunkSeconds must be a finite number of seconds, not negative"},
      {{11, 1, -1, 2, 10, 0.8}, "leftContextSeconds must be a finite number of seconds, not negative"},
      {{11, 1, 2, infinity, 10, 0.8}, "rightContextSeconds must be a finite number of seconds, not negative"},
      {{0, 1, 2, 2, 10, 0.8}, "chunkSeconds gives less than one sample"},
      {{1.0 / 32000, 1, 2, 2, 10, 0.8}, "chunkSeconds gives less than one sample"},
      {{11, 1, 1e16, 2, 10, 0.8}, "leftContextSeconds is too long to count in samples"},
      {{3e14, 1, 3e14, 3e14, 10, 0.8},
       "leftContextSeconds + chunkSeconds + rightContextSeconds are too long to count in samples"},
  };
  const auto models = installModels(CodedSpeech());
  // Taken after the models are installed, so the comparison at the end covers the refused starts
  // alone.
  const auto requestsBefore = hub.requestCount();
  for (const Case& c : cases) {
    auto recognizer = StreamingAsrManager::create(c.config, engines.factory());
    // Both starts run on the same recognizer. If the first refusal marked it as started, the
    // second would report an existing stream instead of the bad configuration.
    for (const bool preloaded : {true, false}) {
      const auto error = testing_support::errorThrownBy<StreamingAsrError>([&] {
        if (preloaded) {
          recognizer->start(models, AudioSource::system);
        } else {
          recognizer->start(AudioSource::system);
        }
      });
      ASSERT_TRUE(error) << c.message;
      EXPECT_EQ(error->kind(), StreamingAsrErrorCase::invalidConfiguration);
      EXPECT_EQ(error->what(), std::string("Invalid configuration: ") + c.message);
    }
    EXPECT_EQ(recognizer->finish(), "");
  }
  EXPECT_EQ(engines.enginesMade(), 0);
  EXPECT_EQ(hub.requestCount(), requestsBefore);
}

// The error names the source that was asked for, system, while the running stream keeps its own,
// microphone. One engine and one initialization line show that the refused starts set nothing up,
// whether or not models were passed in.
TEST_F(StreamingAsrManagerTest, SecondStartIsRefusedAndChangesNothing) {
  auto recognizer = started(StreamingAsrConfig::streaming());
  const auto models = installModels(CodedSpeech());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto error = testing_support::errorThrownBy<StreamingAsrError>([&] {
      if (attempt == 0) {
        recognizer->start(models, AudioSource::system);
      } else {
        recognizer->start(AudioSource::system);
      }
    });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "A stream already exists for source: system");
  }
  EXPECT_EQ(engines.enginesMade(), 1);
  EXPECT_EQ(recognizer->source(), AudioSource::microphone);
  EXPECT_EQ(log.messagesContaining("Initialized StreamingAsrManager with config: chunk=11.0s left=2.0s right=2.0s").size(),
            1u);
}

// A window fires as soon as its chunk and right context are there. The next one begins 32000
// samples before the end of the previous chunk: 176000 - 32000 = 144000, up to 352000 + 32000 =
// 384000. After three chunks, ending at 528000, the last 32000 samples go out at finish() with
// their left context as 64000 samples flagged as last.
TEST_F(StreamingAsrManagerTest, StreamingPresetWindowsFireWhenTheirLastSampleArrives) {
  engines.skipDecoding(true);
  auto recognizer = started(StreamingAsrConfig::streaming());
  const auto audio = positionAudio(0, 560000);
  push(*recognizer, audio, 0, 207999);
  push(*recognizer, audio, 207999, 208000);
  // The fields are sample count, first value, last value, last-window flag and engine number.
  // Since values are positions, 0 and 207999 name the exact range.
  ASSERT_TRUE(engines.waitForWindows(1));
  // Had 207999 samples fired a window, it would be the one recorded first.
  EXPECT_EQ(engines.windows()[0], (RecordedWindow{208000, 0, 207999, false, 1}));
  for (std::size_t from = 208000; from < audio.size(); from += 16000) push(*recognizer, audio, from, from + 16000);
  recognizer->finish();
  EXPECT_THAT(engines.windows(), ElementsAre(RecordedWindow{208000, 0, 207999, false, 1},
                                             RecordedWindow{240000, 144000, 383999, false, 1},
                                             RecordedWindow{240000, 320000, 559999, false, 1},
                                             RecordedWindow{64000, 496000, 559999, true, 1}));
  // Samples that no later window needs are dropped, so the buffer stays below one full window
  // however long the stream runs.
  EXPECT_LT(recognizer->bufferedSampleCount(), static_cast<std::size_t>(kL + kC + kR));
}

TEST_F(StreamingAsrManagerTest, StreamLengthsGiveTheirWindowsAndLastFlags) {
  struct Case {
    std::int64_t length;
    std::vector<RecordedWindow> windows;
  };
  // One sample past a chunk makes two windows: the full chunk, no longer flagged as last, then
  // that sample behind 32000 samples of left context, 32001 in all. An empty stream gives no
  // window. In the longest case 384005 - 352000 = 32005 new samples and the left context make the
  // final 64005.
  const Case cases[] = {
      {0, {}},
      {kC, {{176000, 0, 175999, true, 1}}},
      {kC + 1, {{176000, 0, 175999, false, 1}, {32001, 144000, 176000, true, 1}}},
      {kC + kR, {{208000, 0, 207999, false, 1}, {64000, 144000, 207999, true, 1}}},
      {2 * kC + kR + 5,
       {{208000, 0, 207999, false, 1}, {240000, 144000, 383999, false, 1}, {64005, 320000, 384004, true, 1}}},
  };
  const auto models = installModels(CodedSpeech());
  for (const Case& c : cases) {
    // Engines of its own for each case keep the recorded windows apart and the engine number at 1.
    ScriptedStreamingEngines recorded;
    recorded.skipDecoding(true);
    auto recognizer = StreamingAsrManager::create(StreamingAsrConfig::streaming(), recorded.factory());
    recognizer->start(models, AudioSource::microphone);
    const auto audio = positionAudio(0, c.length);
    // Pushes of 50000 samples do not line up with the 208000 at which the first window fires, so a
    // window has to be cut from inside a push.
    for (std::size_t from = 0; from < audio.size(); from += 50000) {
      push(*recognizer, audio, from, std::min(audio.size(), from + 50000));
    }
    EXPECT_EQ(recognizer->finish(), "") << c.length;
    EXPECT_EQ(recorded.windows(), c.windows) << c.length;
    EXPECT_LT(recognizer->bufferedSampleCount(), static_cast<std::size_t>(kL + kC + kR)) << c.length;
  }
}

// Neighbouring windows hear the same words in their overlap, and each word must still come out
// once, at its place in the whole stream and not in its window. Comparing the ordered tokens and
// frames shows a word that was lost, doubled or shifted at a boundary.
TEST_F(StreamingAsrManagerTest, EveryCodedWordOnceOnItsStreamFrameWithBothPresets) {
  constexpr std::size_t kTotal = 1000000;  // 62.5 s, 781 frames
  for (const auto& config : {StreamingAsrConfig::streaming(), StreamingAsrConfig::default_()}) {
    // One word every 15 frames: every overlap (50 frames streaming, 150 default) holds 3 to 11.
    CodedSpeech speech;
    speech.sayEvery(15, 4, 778);
    auto recognizer = started(config, speech);
    auto updates = recognizer->transcriptionUpdates();
    const auto audio = speech.audio(kTotal);
    for (std::size_t from = 0; from < kTotal; from += 16000) push(*recognizer, audio, from, std::min(kTotal, from + 16000));
    const auto text = recognizer->finish();
    // finish() leaves the update stream open; cancel() ends it, which lets drain() run to an end.
    recognizer->cancel();

    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> frames;
    for (const auto& update : drain(*updates)) {
      tokens.insert(tokens.end(), update.tokenIds.begin(), update.tokenIds.end());
      // A frame lasts 0.08 s. Start times are floating-point seconds, so the quotient is rounded
      // to the nearest frame; cutting it could land one frame too low.
      for (const auto& timing : update.tokenTimings) frames.push_back(std::llround(timing.startTime / 0.08));
    }
    EXPECT_EQ(tokens, speech.tokens()) << config.chunkSeconds;
    EXPECT_EQ(frames, speech.frames()) << config.chunkSeconds;
    EXPECT_EQ(text, speech.text()) << config.chunkSeconds;
  }
}

// Both limits are inclusive. The window fires with 208000 / 16000 = 13.0 s received and a
// confidence of 0.75, so exactly these limits confirm, and raising either one by the smallest step
// a double allows does not.
TEST_F(StreamingAsrManagerTest, ConfidenceAndContextExactlyAtTheirLimitsConfirm) {
  struct Case {
    double minContext;
    double threshold;
    bool confirmed;
    const char* line;
  };
  const Case cases[] = {
      {13.0, 0.75, true, "CONFIRMED (0.75, 13.0s context): promoted to confirmed; new volatile 'w0 w1'"},
      {13.0, std::nextafter(0.75, 1.0), false, "VOLATILE (0.75): low confidence - updated volatile 'w0 w1'"},
      {std::nextafter(13.0, 14.0), 0.75, false,
       "VOLATILE (0.75): insufficient context (13.0s) - updated volatile 'w0 w1'"},
  };
  // 0.75 has an exact binary form in both float and double, so the confidence can be compared for
  // equality with the threshold.
  CodedSpeech speech(std::vector<float>(CodedSpeech::kWords, 0.75f));
  speech.say(0, 10).say(1, 50);
  const auto audio = speech.audio(208000);
  for (const Case& c : cases) {
    // The log is shared by the cases; clearing it keeps the count of "Chunk 1" lines below at one
    // for each recognizer.
    log.clear();
    auto recognizer = started(withConfirmation(c.minContext, c.threshold), speech);
    auto updates = recognizer->transcriptionUpdates();
    push(*recognizer, audio, 0, audio.size());  // 13.0 s received when the window fires
    const auto update = updates->next();
    ASSERT_TRUE(update) << c.line;
    EXPECT_EQ(update->isConfirmed, c.confirmed) << c.line;
    EXPECT_EQ(update->text, "w0 w1");
    EXPECT_EQ(update->confidence, 0.75f);
    EXPECT_THAT(update->tokenIds, ElementsAre(CodedSpeech::tokenId(0), CodedSpeech::tokenId(1)));
    // Tokens keep their leading space, while the update's text is joined from them without the
    // first one.
    EXPECT_THAT(update->tokens(), ElementsAre(" w0", " w1"));
    EXPECT_TRUE(log.contains(LogLevel::debug, c.line)) << c.line;
    EXPECT_EQ(log.messagesContaining("Chunk 1: 'w0 w1', time: ").size(), 1u);
    // A confirmed window with nothing volatile before it promotes nothing.
    EXPECT_EQ(recognizer->confirmedTranscript(), "");
    EXPECT_EQ(recognizer->volatileTranscript(), "w0 w1");
    recognizer->cancel();
  }
}

// Confirming a window promotes the volatile text that came before it, and the window's own text
// becomes the new volatile one. The three windows fire at 13, 24 and 35 s against a limit of 20 s:
// the first is too early, the second confirms at 0.9, and the third has enough context but only
// 0.5 against a threshold of 0.8.
TEST_F(StreamingAsrManagerTest, PromoteThenReplaceOverThreeWindows) {
  // Words 10 and up are heard with low confidence.
  std::vector<float> probabilities(CodedSpeech::kWords, 0.9f);
  for (int word = 10; word < CodedSpeech::kWords; ++word) probabilities[static_cast<std::size_t>(word)] = 0.5f;
  CodedSpeech speech(probabilities);
  // New words of each window only: [0, 112), [163, 300), [300, 387) frames.
  speech.say(0, 10).say(1, 60).say(2, 180).say(3, 220).say(10, 320).say(11, 360);
  auto recognizer = started(withConfirmation(20.0, 0.8), speech);
  auto updates = recognizer->transcriptionUpdates();
  const auto audio = speech.audio(560000);
  // Each push ends on the sample that completes a window, so three pushes give three updates
  // before the flush.
  for (const auto& [from, to] : {std::pair{0, 208000}, {208000, 384000}, {384000, 560000}}) {
    push(*recognizer, audio, from, to);
  }
  std::vector<StreamingTranscriptionUpdate> seen;
  // next() waits for the decoding thread. The transcripts are read right after the third update,
  // so the recognizer has to set them before it hands an update out.
  for (int i = 0; i < 3; ++i) seen.push_back(*updates->next());
  EXPECT_EQ(seen[0].text, "w0 w1");
  EXPECT_FALSE(seen[0].isConfirmed);  // 13 s of 20
  EXPECT_EQ(seen[1].text, "w2 w3");
  EXPECT_TRUE(seen[1].isConfirmed);  // promotes "w0 w1"
  EXPECT_EQ(seen[2].text, "w10 w11");
  EXPECT_FALSE(seen[2].isConfirmed);  // low confidence: "w2 w3" is replaced, never promoted
  EXPECT_EQ(recognizer->confirmedTranscript(), "w0 w1");
  EXPECT_EQ(recognizer->volatileTranscript(), "w10 w11");

  // The flushed window has no new words: its empty text replaces the volatile one. The final
  // text decodes every token again, so the replaced window stays in; asking twice changes nothing.
  EXPECT_EQ(recognizer->finish(), "w0 w1 w2 w3 w10 w11");
  EXPECT_EQ(recognizer->volatileTranscript(), "");
  EXPECT_EQ(recognizer->confirmedTranscript(), "w0 w1");
  EXPECT_EQ(recognizer->finish(), "w0 w1 w2 w3 w10 w11");
  EXPECT_TRUE(log.contains(LogLevel::debug, "VOLATILE (0.9): insufficient context (13.0s) - updated volatile 'w0 w1'"));
  EXPECT_TRUE(log.contains(LogLevel::info, "Final transcription: 19 characters"));
}

// A window that fails to decode is lost, but the stream lives on. The second window starts at
// sample 144000, frame 112, so its left context does not reach w0 on frame 20, and the final text
// has w1 and w2 only.
TEST_F(StreamingAsrManagerTest, RejectedWindowIsLoggedAndTheDecoderReset) {
  CodedSpeech speech;
  speech.say(0, 20).say(1, 200).say(2, 230);
  auto recognizer = started(StreamingAsrConfig::streaming(), speech);
  engines.failNextDecodes(1);
  const auto audio = speech.audio(384000);
  push(*recognizer, audio, 0, 208000);
  push(*recognizer, audio, 208000, 384000);
  // The failed window's words are gone; the next window goes on.
  EXPECT_EQ(recognizer->finish(), "w1 w2");
  EXPECT_THAT(engines.events(), testing::IsSupersetOf({"decode failed"}));
  const auto events = engines.events();
  // The order is the point: the decoder is reset after the failure and before the next decode, so
  // the next window does not start from what the failed one left behind. Six events are enough to
  // show it; those of the flush come later.
  EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 6),
              ElementsAre("initialize", "reset", "decode", "decode failed", "reset", "decode"));
  // Two layers add their prefix here: the engine's own error text is wrapped whole in the
  // streaming error.
  const std::string failure = "Model processing failed: ASR processing failed: scripted window failure";
  EXPECT_TRUE(log.contains(LogLevel::error, "Model processing error: " + failure));
  EXPECT_TRUE(log.contains(LogLevel::error, "Attempting error recovery for: " + failure));
  EXPECT_TRUE(log.contains(LogLevel::info, "Recovering from model processing error - resetting decoder state"));
  EXPECT_TRUE(log.contains(LogLevel::info, "Successfully reset decoder state during error recovery"));
}

// When the reset fails too, recovery goes one step further and builds a new engine from models
// fetched again. If the hub does not answer, the first engine stays in use and later windows still
// go to it. In both cases three windows reach an engine: the failed one, the next one and the
// flush.
TEST_F(StreamingAsrManagerTest, FailedDecoderResetRebuildsTheEngineFromTheHub) {
  CodedSpeech speech;
  speech.say(0, 20).say(1, 200).say(2, 230);
  publishModels(speech);
  for (const bool hubAnswers : {true, false}) {
    log.clear();
    ScriptedStreamingEngines recorded;
    auto recognizer = StreamingAsrManager::create(StreamingAsrConfig::streaming(), recorded.factory());
    recognizer->start(AudioSource::system);
    // The rebuild has to fetch the models again.
    std::filesystem::remove_all(tessaro::AsrModels::defaultCacheDirectory());
    const auto downloadsBefore = hub.downloadCount();
    if (!hubAnswers) hub.failNext("Preprocessor", 500, 100);
    // Both failures are set after start(), because starting resets the engine once and that reset
    // would use up the single failure.
    recorded.failNextDecodes(1);
    recorded.failNextResets(1);
    const auto audio = speech.audio(384000);
    push(*recognizer, audio, 0, 208000);
    push(*recognizer, audio, 208000, 384000);
    const auto text = recognizer->finish();

    EXPECT_TRUE(log.contains(LogLevel::error, "Failed to reset decoder state during recovery: "
                                              "AsrManager not initialized. Call initialize() first."));
    ASSERT_EQ(recorded.windows().size(), 3u);
    if (hubAnswers) {
      EXPECT_GT(hub.downloadCount(), downloadsBefore);
      EXPECT_EQ(recorded.enginesMade(), 2);
      // The first window went to engine 1 and failed there; the second already runs on the new
      // engine.
      EXPECT_EQ(recorded.windows()[1].engine, 2);
      EXPECT_TRUE(log.contains(LogLevel::info, "Successfully reinitialized ASR manager during error recovery"));
      EXPECT_EQ(text, "w1 w2");
    } else {
      EXPECT_EQ(recorded.enginesMade(), 1);
      EXPECT_EQ(recorded.windows()[1].engine, 1);
      EXPECT_EQ(log.messagesContaining("Failed to reinitialize ASR manager during recovery: ").size(), 1u);
    }
  }
}

// The converter turns down this three-channel buffer, which costs that buffer alone. The 1000
// samples pushed after it form a window from 0 to 999, so nothing of the refused one got into the
// stream.
TEST_F(StreamingAsrManagerTest, BufferTheConverterRefusesIsLoggedAndSkipped) {
  engines.skipDecoding(true);
  auto recognizer = started(StreamingAsrConfig::streaming());
  auto format = platform::audio::AudioFormat::make(platform::audio::SampleType::int16, 16000, 3, false);
  auto refused = platform::audio::AudioPCMBuffer::make(*format, 100);
  refused->setFrameLength(100);
  recognizer->streamAudio(std::move(*refused));
  const auto audio = positionAudio(0, 1000);
  push(*recognizer, audio, 0, audio.size());
  recognizer->finish();
  EXPECT_THAT(engines.windows(), ElementsAre(RecordedWindow{1000, 0, 999, true, 1}));

  const std::string failure =
      "Audio buffer processing failed: " +
      std::string(tessaro::AudioConverterError(tessaro::AudioConverterErrorCase::failedToCreateBuffer).what());
  std::vector<std::string> lines;
  // Collecting the matching lines and comparing the whole list checks that each was logged once
  // and in this order, which a search for single lines would not.
  for (const auto& entry : log.entries()) {
    if (entry.category == "StreamingASR" && entry.message.find("error") != std::string::npos) {
      lines.push_back(entry.message);
    }
  }
  EXPECT_THAT(lines, ElementsAre("Audio buffer processing error: " + failure, "Attempting error recovery for: " + failure,
                                 "Recovering from audio buffer error"));
}

// Audio pushed before start() is kept and decoded once the stream runs. The total is 300000 +
// 16000 = 316000 samples: the first window takes 208000, and the flush takes the 140000 after the
// first chunk with 32000 of left context, 172000 in all.
TEST_F(StreamingAsrManagerTest, BuffersOfAnyFormatAndBuffersPushedBeforeStart) {
  engines.skipDecoding(true);
  auto recognizer = StreamingAsrManager::create(StreamingAsrConfig::streaming(), engines.factory());
  const auto audio = positionAudio(0, 300000);
  for (const auto& [from, to] : {std::pair{0, 100000}, {100000, 208000}, {208000, 300000}}) {
    push(*recognizer, audio, from, to);
  }
  // A 48 kHz stereo recording, converted as the converter converts it.
  const auto file = testing_support::writeStereoSine48k(staging.path(), 48000);
  // Gives a new buffer on each call: one is converted here to get the expected samples, the other
  // is moved into the recognizer.
  const auto read = [&] {
    platform::audio::AudioFile reader(file);
    auto buffer = platform::audio::AudioPCMBuffer::make(reader.processingFormat(), 48000);
    reader.read(*buffer);
    return std::move(*buffer);
  };
  const auto converted = tessaro::AudioConverter().resampleBuffer(read());
  ASSERT_EQ(converted.size(), 16000u);
  recognizer->streamAudio(read());
  recognizer->start(installModels(CodedSpeech()), AudioSource::microphone);
  recognizer->finish();
  // 16 kHz mono samples are taken as they are, in the order they were pushed.
  EXPECT_THAT(engines.windows(), ElementsAre(RecordedWindow{208000, 0, 207999, false, 1},
                                             RecordedWindow{172000, 144000, converted.back(), true, 1}));
  const auto last = engines.windowSamples()[1];
  EXPECT_EQ(std::vector<float>(last.end() - 16000, last.end()), converted);
  // The second window starts at 144000, so index 155999 is sample 299999, the last one before the
  // converted recording.
  EXPECT_EQ(last[155999], 299999.0f);
}

// The reset clears the buffer at once but must not touch the engine while it decodes. The events
// show it: "decoded" comes before the second "reset".
TEST_F(StreamingAsrManagerTest, ConcurrentResetDuringADecodeWaitsForIt) {
  CodedSpeech speech;
  speech.say(0, 10).say(1, 50);
  auto recognizer = started(StreamingAsrConfig::streaming(), speech);
  engines.holdNextDecode();
  const auto audio = speech.audio(208000);
  push(*recognizer, audio, 0, audio.size());
  ASSERT_TRUE(engines.waitUntilHeld());
  // Reading the texts does not wait for the decode.
  EXPECT_EQ(recognizer->volatileTranscript(), "");

  std::thread resetting([&] { recognizer->reset(); });
  // The reset has cleared the buffer and now waits for the engine.
  for (int i = 0; i < 60000 && recognizer->bufferedSampleCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(recognizer->bufferedSampleCount(), 0u);
  engines.release();
  resetting.join();

  EXPECT_THAT(engines.events(), ElementsAre("initialize", "reset", "decode", "decoded", "reset"));
  // The window's text was applied to the state found after its decode; its tokens were
  // cleared by the reset that followed.
  EXPECT_EQ(recognizer->volatileTranscript(), "w0 w1");
  // The tokens are gone, so this text comes from the volatile transcript that was kept.
  EXPECT_EQ(recognizer->finish(), "w0 w1");
  EXPECT_TRUE(log.contains(LogLevel::info, "StreamingAsrManager reset for source: microphone"));
}

// Each call to transcriptionUpdates() replaces the stream that is fed, so only the newest receives
// updates. Destroying one that was replaced earlier must not detach the newest.
TEST_F(StreamingAsrManagerTest, DroppingAnOlderUpdateStreamKeepsTheNewerFed) {
  CodedSpeech speech;
  speech.say(0, 10);
  auto recognizer = started(StreamingAsrConfig::streaming(), speech);
  auto older = recognizer->transcriptionUpdates();
  auto kept = recognizer->transcriptionUpdates();
  auto dropped = recognizer->transcriptionUpdates();
  auto newest = recognizer->transcriptionUpdates();
  dropped.reset();
  const auto audio = speech.audio(208000);
  push(*recognizer, audio, 0, audio.size());
  recognizer->finish();
  // finish() ends no update stream; cancel() ends the live one.
  EXPECT_FALSE(newest->isEnded());
  recognizer->cancel();
  ASSERT_TRUE(newest->isEnded());  // still the live stream when cancel() came
  const auto updates = drain(*newest);
  ASSERT_EQ(updates.size(), 2u);  // the window and the flush
  EXPECT_EQ(updates[0].text, "w0");
  // Streams handed out before are neither fed nor ended.
  EXPECT_FALSE(older->isEnded());
  // Ends the stream by hand so that next() can return instead of waiting. Getting nothing from it
  // proves that no update was queued there.
  older->finish();
  EXPECT_FALSE(older->next());
  EXPECT_FALSE(kept->isEnded());
}

// The consumer sits in next() during the whole stream. It has to survive finish() and leave its
// loop when cancel() ends the stream; the second, empty text is the update of the flush.
TEST_F(StreamingAsrManagerTest, ConcurrentConsumerEndsWithCancelNotWithFinish) {
  CodedSpeech speech;
  speech.say(0, 10);
  auto recognizer = started(StreamingAsrConfig::streaming(), speech);
  auto updates = recognizer->transcriptionUpdates();
  std::vector<std::string> texts;
  std::jthread consumer([&] {
    while (auto update = updates->next()) texts.push_back(update->text);
  });
  const auto audio = speech.audio(208000);
  push(*recognizer, audio, 0, audio.size());
  EXPECT_EQ(recognizer->finish(), "w0");
  EXPECT_FALSE(updates->isEnded());
  recognizer->cancel();
  // Joining first makes it sound to read texts, which the consumer thread fills without a lock.
  consumer.join();
  EXPECT_THAT(texts, ElementsAre("w0", ""));
}

TEST_F(StreamingAsrManagerTest, AudioAfterFinishOrCancelIsInert) {
  CodedSpeech speech;
  speech.say(0, 10).say(1, 200);
  const auto audio = speech.audio(384000);
  // After cancel() the first window may or may not have been decoded, so the text and the window
  // count are taken from the run itself and compared with themselves later, not with fixed values.
  for (const bool cancelling : {false, true}) {
    ScriptedStreamingEngines recorded;
    auto recognizer = StreamingAsrManager::create(StreamingAsrConfig::streaming(), recorded.factory());
    recognizer->start(installModels(speech), AudioSource::microphone);
    push(*recognizer, audio, 0, 208000);
    if (cancelling) recognizer->cancel();
    const auto text = recognizer->finish();
    const auto windows = recorded.windows().size();
    // These samples would complete a second window, with w1 on frame 200, if the stream still took
    // audio.
    push(*recognizer, audio, 208000, 384000);
    EXPECT_EQ(recognizer->finish(), text) << cancelling;
    EXPECT_EQ(recorded.windows().size(), windows) << cancelling;
  }
}

// finish() returns an empty text at once when there is no task to wait for. A started stream
// without audio runs its task to the end, logs the completion and sends no window to the engine.
TEST_F(StreamingAsrManagerTest, FinishWithoutStartAndEmptyStream) {
  auto idle = StreamingAsrManager::create(StreamingAsrConfig::streaming(), engines.factory());
  EXPECT_EQ(idle->finish(), "");
  auto recognizer = started(StreamingAsrConfig::default_());
  EXPECT_EQ(recognizer->finish(), "");
  EXPECT_TRUE(engines.windows().empty());
  EXPECT_TRUE(log.contains(LogLevel::info, "Final transcription: 0 characters"));
  EXPECT_TRUE(log.contains(LogLevel::info, "Recognition task completed"));
}

TEST_F(StreamingAsrManagerTest, ConcurrentlyDroppingTheLastReferenceWaitsForTheWindowBeingDecoded) {
  CodedSpeech speech;
  speech.say(0, 10);
  auto recognizer = started(StreamingAsrConfig::streaming(), speech);
  auto updates = recognizer->transcriptionUpdates();
  engines.holdNextDecode();
  const auto audio = speech.audio(400000);
  push(*recognizer, audio, 0, 208000);
  ASSERT_TRUE(engines.waitUntilHeld());
  // Brings the total past the 384000 samples at which a second window would fire, so there is work
  // waiting when the recognizer goes away.
  push(*recognizer, audio, 208000, audio.size());
  // The last holder goes away on a thread of its own while the task decodes the first window:
  // it must wait for that decode, and nothing queued or buffered is decoded afterwards.
  std::vector<std::string> eventsAfterDrop;
  std::jthread dropper([&] {
    // This resets the pointer and so destroys the recognizer; it is not the recognizer's own
    // reset(). The events are copied right after the destructor returns, and "decoded" among them
    // shows that it waited.
    recognizer.reset();
    eventsAfterDrop = engines.events();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the drop start waiting
  engines.release();
  dropper.join();
  EXPECT_THAT(eventsAfterDrop, ElementsAre("initialize", "reset", "decode", "decoded"));
  // The update stream outlives the recognizer, and the loop below ends because destruction ends
  // the stream. One text, with no empty one after it, shows that dropping does not flush as
  // finish() does.
  std::vector<std::string> texts;
  while (auto update = updates->next()) texts.push_back(update->text);
  EXPECT_THAT(texts, ElementsAre("w0"));
}

}  // namespace streaming_asr_manager_tests
