/*
 * Runs the speech recognition manager end to end on small generated models and on audio in which
 * blocks of 1280 samples stand for code numbers. A builder maps codes to a token, confidence and
 * duration; the model set is written to the version's cache folder, loaded and given to the
 * manager, and transcribe then yields text and timings that can be worked out by hand. The manager
 * needs initialize before transcribe or resetDecoderState. One frame is one block, 0.08 seconds at
 * 16 kHz, and the expected token times are built from that step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/AsrManager.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

namespace asr_manager_tests {

namespace fs = std::filesystem;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using tessaro::ASRError;
using tessaro::ASRErrorCase;
using tessaro::AsrManager;
using tessaro::AsrModels;
using tessaro::AsrModelVersion;
using tessaro::AudioSource;
using tessaro::TokenTiming;
using testing::ElementsAre;
using testing_support::TransducerModelBuilder;

namespace {

constexpr std::int64_t tokenA = 11;
constexpr std::int64_t tokenB = 22;

class AsrManagerTest : public testing::Test {
 protected:
  // Writes the set into the version's cache folder and hands it to the manager.
  void initialize(const TransducerModelBuilder& models, AsrModelVersion version = AsrModelVersion::v3) {
    // Clearing the folder keeps files of an earlier set from mixing with the new one; writing and
    // loading use the same version's folder.
    const fs::path folder = AsrModels::defaultCacheDirectory(version);
    fs::remove_all(folder);
    models.writeModelSet(folder);
    manager.initialize(AsrModels::load(folder, std::nullopt, version));
  }

  // A manager whose joint answers tokenA for code 1 and tokenB for code 2 (duration index 1).
  void initializeAB() {
    // Codes are numbered in the order of the add calls, so swapping these two lines would swap
    // what codes 1 and 2 mean. U+2581 marks the start of a word and turns into a space.
    builder.add({tokenA, 0.9f});
    builder.add({tokenB, 0.5f});
    builder.vocabulary({{tokenA, "\u2581hel"}, {tokenB, "lo"}});
    initialize(builder);
  }

  static std::vector<std::int64_t> idsOf(const tessaro::ASRResult& result) {
    std::vector<std::int64_t> ids;
    for (const auto& timing : result.tokenTimings.value_or(std::vector<TokenTiming>{})) ids.push_back(timing.tokenId);
    return ids;
  }

  // Declared first so that it is constructed before, and destroyed after, the log capture, builder
  // and manager.
  testing_support::TemporaryHome home;
  testing_support::SystemLogCapture log;
  TransducerModelBuilder builder;
  AsrManager manager;
};

// Runs action and returns the kind of the ASRError it throws; other exceptions pass through. If
// none comes, a failure is recorded, so a test that expects processingFailed still fails although
// that is the value returned.
ASRErrorCase failureKind(const std::function<void()>& action) {
  try {
    action();
  } catch (const ASRError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no ASRError";
  return ASRErrorCase::processingFailed;
}

}  // namespace

TEST_F(AsrManagerTest, LengthRulesOfTheSingleWindow) {
  initializeAB();
  EXPECT_EQ(failureKind([&] { manager.transcribe(std::vector<float>(15999, 0.0f), AudioSource::microphone); }),
            ASRErrorCase::invalidAudioData);

  // tokenB in every full block from `first` on. The encoder reports floor(valid length / 1280)
  // frames; a token is kept when its one-frame duration ends inside them.
  struct Case {
    std::size_t samples;
    std::int64_t first;
    std::int64_t effectiveFrames;  // from the valid length: 16000 -> 16640, 239361 stays
  };
  // For 16000 samples there are 12 full blocks and 13 effective frames, so all 12 tokens stay. For
  // 25600 there are 20 of each, and the token in frame 19 is dropped because 19 + 1 is not below
  // 20. The two long cases start at 147 and keep frames 147 to 185.
  for (const Case& c : {Case{16000, 0, 13}, Case{25600, 0, 20}, Case{239361, 147, 187}, Case{240000, 147, 187}}) {
    SCOPED_TRACE(c.samples);
    const std::int64_t fullBlocks = static_cast<std::int64_t>(c.samples) / 1280;
    std::vector<int> codes(static_cast<std::size_t>(fullBlocks), 0);
    std::fill(codes.begin() + c.first, codes.end(), 2);
    const auto result = manager.transcribe(TransducerModelBuilder::codedAudio(codes, c.samples), AudioSource::microphone);
    std::vector<double> expectedStarts;
    for (std::int64_t f = c.first; f < fullBlocks && f + 1 < c.effectiveFrames; ++f) expectedStarts.push_back(f * 0.08);
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), expectedStarts.size());
    for (std::size_t i = 0; i < expectedStarts.size(); ++i) {
      EXPECT_NEAR((*result.tokenTimings)[i].startTime, expectedStarts[i], 1e-9);
    }
    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.samples) / 16000.0);
    EXPECT_FLOAT_EQ(result.confidence, 0.5f);
  }
}

TEST_F(AsrManagerTest, CodedAudioBecomesTextTimingsAndConfidence) {
  initializeAB();
  const auto result =
      manager.transcribe(TransducerModelBuilder::codedAudio({0, 1, 0, 0, 2}, 16000), AudioSource::system);
  EXPECT_EQ(result.text, "hello");
  ASSERT_TRUE(result.tokenTimings);
  // Code 1 sits in block 1 and code 2 in block 4, hence starts of 0.08 and 0.32. The first token
  // runs until the second starts, and the last lasts one frame. The token keeps its leading space
  // while the text is trimmed, and the overall confidence is (0.9 + 0.5) / 2.
  EXPECT_EQ(*result.tokenTimings, (std::vector<TokenTiming>{{" hel", tokenA, 0.08, 0.32, 0.9f}, {"lo", tokenB, 0.32, 0.40, 0.5f}}));
  EXPECT_FLOAT_EQ(result.confidence, 0.7f);
  EXPECT_GE(result.processingTime, 0.0);
  EXPECT_FALSE(result.performanceMetrics || result.ctcDetectedTerms || result.ctcAppliedTerms);
}

TEST_F(AsrManagerTest, BothSourcesArePrimedAgainAfterATranscription) {
  initializeAB();
  // Both states get leftovers, but just the microphone is transcribed below, so the system state
  // shows that the reset reaches the source that was not used.
  for (const AudioSource source : {AudioSource::microphone, AudioSource::system}) {
    auto& state = manager.decoderState(source);
    tessaro::resetData(*state.hiddenState, 7);
    state.lastToken = tokenA;
    state.timeJump = 3;
  }
  manager.transcribe(TransducerModelBuilder::codedAudio({1, 2}, 16000), AudioSource::microphone);
  for (const AudioSource source : {AudioSource::microphone, AudioSource::system}) {
    const auto& state = manager.decoderState(source);
    // Reset, then one prediction-network run on token 0.
    EXPECT_THAT(state.hiddenState->floats(), testing::Each(1.0f));
    EXPECT_THAT(state.cellState->floats(), testing::Each(0.0f));
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
  }
}

TEST_F(AsrManagerTest, FailedWindowLeavesTheSourceStateAsItWas) {
  builder.add({tokenA});
  const int broken = builder.add({tokenB, 1.0f, 9});  // no such duration bin
  initialize(builder);
  auto& state = manager.decoderState(AudioSource::microphone);
  tessaro::resetData(*state.hiddenState, 4);
  state.lastToken = 5;
  state.predictorOutput = MLMultiArray::fromFloats({1, 640, 1}, std::vector<float>(640, 5.0f));
  const auto predictor = state.predictorOutput;
  // Two valid tokens come before the broken one, so decoding is already under way when it fails;
  // the stored state must still show the values from before the call.
  EXPECT_EQ(failureKind([&] {
              manager.transcribe(TransducerModelBuilder::codedAudio({1, 1, broken}, 16000), AudioSource::microphone);
            }),
            ASRErrorCase::processingFailed);
  EXPECT_THAT(state.hiddenState->floats(), testing::Each(4.0f));
  EXPECT_EQ(state.lastToken, 5);
  EXPECT_EQ(state.predictorOutput, predictor);
}

TEST_F(AsrManagerTest, FileInAnotherRateAndChannelCountIsConvertedFirst) {
  initializeAB();
  // 48 kHz stereo: every code lasts 3840 frames, the same in both channels.
  const std::vector<int> codes = {0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<float> interleaved;
  // 3840 frames at 48 kHz last 0.08 seconds, one block of 1280 samples after conversion, and the
  // factor 2 covers both channels. Fourteen codes make 1.12 seconds, above the one-second minimum.
  for (const int code : codes) interleaved.insert(interleaved.end(), 3840 * 2, static_cast<float>(code) * TransducerModelBuilder::codeStep);
  testing_support::TemporaryFolder folder;
  const fs::path file = folder.path() / "coded48k.wav";
  testing_support::writeWav(file, interleaved, 48000, 2, testing_support::AudioEncoding::pcm16);
  const auto result = manager.transcribe(file, AudioSource::microphone);
  EXPECT_EQ(result.text, "hello");
  EXPECT_THAT(idsOf(result), ElementsAre(tokenA, tokenB));
  EXPECT_NEAR(result.duration, static_cast<double>(codes.size()) * 0.08, 1e-3);

  EXPECT_THROW(manager.transcribe(folder.path() / "missing.wav", AudioSource::microphone), std::exception);
}

TEST_F(AsrManagerTest, OnlyFilesEstimatedAboveTheStreamingThresholdAreReadFromDisk) {
  initializeAB();
  struct Case {
    const char* name;
    bool streamingEnabled;
    int sampleRate;
    std::size_t frames;
    bool fromDisk;
  };
  // The threshold is 32000 samples at 16 kHz; the estimate rounds up.
  const std::vector<Case> cases = {
      {"exactly the threshold", true, 16000, 32000, false},
      {"one sample more", true, 16000, 32001, true},
      {"48 kHz estimated at the threshold", true, 48000, 96000, false},
      {"48 kHz a third of a sample more", true, 48000, 96001, true},
      {"twice the threshold with streaming off", false, 16000, 64000, false},
  };
  testing_support::TemporaryFolder folder;
  // The estimate is frames x 16000 / rate: 96000 frames at 48 kHz give exactly 32000, which is not
  // above the threshold, while 96001 give 32000.33, rounded up to 32001.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    tessaro::ASRConfig config = tessaro::ASRConfig::default_();
    config.streamingEnabled = c.streamingEnabled;
    config.streamingThreshold = 32000;
    AsrManager configured(config);
    // Loads the set that initializeAB wrote, since each case needs a manager with its own
    // settings.
    configured.initialize(AsrModels::load(AsrModels::defaultCacheDirectory(AsrModelVersion::v3), std::nullopt, AsrModelVersion::v3));
    const fs::path file = folder.path() / (std::to_string(i) + ".wav");
    testing_support::writeWav(file, std::vector<float>(c.frames, 0.0f), c.sampleRate, 1, testing_support::AudioEncoding::float32);
    // Only the disk-backed source reports how many samples it wrote to its temporary file.
    const auto before = log.messagesContaining("Streaming audio total samples=").size();
    const auto result = configured.transcribe(file, AudioSource::microphone);
    // The log collects messages from all cases, so the difference to the count taken before the
    // call is what belongs to this one.
    EXPECT_EQ(log.messagesContaining("Streaming audio total samples=").size() - before, c.fromDisk ? 1u : 0u);
    EXPECT_NEAR(result.duration, static_cast<double>(c.frames) / c.sampleRate, 1e-3);
  }
}

TEST_F(AsrManagerTest, AvailabilityAndCleanup) {
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(failureKind([&] { manager.transcribe(std::vector<float>(16000), AudioSource::microphone); }),
            ASRErrorCase::notInitialized);
  EXPECT_EQ(failureKind([&] { manager.resetDecoderState(); }), ASRErrorCase::notInitialized);
  initializeAB();
  EXPECT_TRUE(manager.isAvailable());
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  // Cleanup ends availability but keeps the models and the vocabulary, so the same manager can be
  // started again below from what it still holds.
  EXPECT_TRUE(manager.asrModels());
  EXPECT_EQ(manager.vocabulary().size(), 2u);
  EXPECT_EQ(failureKind([&] { manager.transcribe(std::vector<float>(16000), AudioSource::microphone); }),
            ASRErrorCase::notInitialized);
  manager.initialize(*manager.asrModels());
  EXPECT_EQ(manager.transcribe(TransducerModelBuilder::codedAudio({1}, 16000), AudioSource::microphone).text, "hel");
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "AsrManager resources cleaned up"));
}

TEST_F(AsrManagerTest, ConcurrencyAFailedLongTranscriptionEndsTheProgressStreamWithItsError) {
  // A consumer on its own thread waits on the progress stream while a long recording fails
  // (no models): the stream ends with the error the caller gets.
  const auto stream = manager.transcriptionProgressStream();
  std::vector<double> values;
  std::optional<ASRErrorCase> streamFailure;
  // The loop ends when next gives no value or throws. The values and the failure kind are written
  // on this thread and read after join, so they need no lock; a stream that did not end would
  // leave join waiting.
  std::thread consumer([&] {
    try {
      while (auto value = stream->next()) values.push_back(*value);
    } catch (const ASRError& error) {
      streamFailure = error.kind();
    }
  });
  // One sample above the window length makes this a long recording; the single 0.0 expected below
  // is the progress sent before the failure.
  const std::vector<float> longRecording(AsrManager::windowSamples + 1);
  EXPECT_EQ(failureKind([&] { manager.transcribe(longRecording, AudioSource::system); }), ASRErrorCase::notInitialized);
  consumer.join();
  EXPECT_THAT(values, ElementsAre(0.0));
  EXPECT_EQ(streamFailure, ASRErrorCase::notInitialized);
}

TEST_F(AsrManagerTest, OtherVersionsDecodeWithTheVocabularysLastIdAsBlank) {
  TransducerModelBuilder lite(2);  // silence answers id 2, the last of three entries
  // Id 0 is an ordinary token in this vocabulary, so treating 0 as blank would lose the text.
  lite.add({0});
  lite.vocabulary({{0, "\u2581yes"}, {1, "no"}, {2, "<blank>"}});
  initialize(lite, AsrModelVersion::ostrelLite);
  const auto result = manager.transcribe(TransducerModelBuilder::codedAudio({0, 1, 0}, 16000), AudioSource::microphone);
  EXPECT_EQ(result.text, "yes");
  EXPECT_THAT(idsOf(result), ElementsAre(0));
}

TEST_F(AsrManagerTest, EncoderInputsComeFromThePreprocessorOrItsInput) {
  TransducerModelBuilder::Variations variations;
  variations.encoderReadsAudioLength = true;
  builder.vary(variations);
  initializeAB();
  EXPECT_EQ(manager.transcribe(TransducerModelBuilder::codedAudio({1, 2}, 16000), AudioSource::microphone).text, "hello");

  testing_support::TemporaryFolder folder;
  platform::ml::ModelWriter writer;
  // This encoder declares an input, mystery, that neither provider offers. Its other input, mel,
  // is found, so the error names just the absent one.
  writer.input("mel", MLMultiArrayDataType::float32, {1})
      .input("mystery", MLMultiArrayDataType::float32, {1})
      .op("add", {"mel", "mystery"}, {"y"})
      .output("y", MLMultiArrayDataType::float32, {1});
  const auto encoder = platform::ml::MLModel::load(writer.writeCompiled(folder.path(), "Odd"));
  const auto array = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
  const auto output = AsrManager::createFeatureProvider({{"mel", array}, {"mel_length", array}});
  const auto input = AsrManager::createFeatureProvider({{"audio_signal", array}, {"audio_length", array}});
  try {
    AsrManager::prepareEncoderInput(*encoder, output, input);
    ADD_FAILURE() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.message(), "Missing required encoder input: mystery. Available inputs: mel, mel_length, "
                               "fallback inputs: audio_length, audio_signal");
  }
  // Two features are passed on even though the fallback holds two more, so inputs that the encoder
  // does not declare are left out.
  EXPECT_EQ(AsrManager::prepareEncoderInput(*encoder, AsrManager::createFeatureProvider({{"mel", array}, {"mystery", array}}), input)
                ->featureNames()
                .size(),
            2u);
}

TEST_F(AsrManagerTest, TimingRules) {
  initializeAB();
  struct Case {
    std::vector<std::int64_t> durations;
    std::vector<std::pair<double, double>> spans;
  };
  // Frames 0, 5 and 30 start at 0, 0.40 and 2.40 seconds. Without durations a token ends where the
  // next starts, and the last one gets a single frame. A duration of 2 ends the first token at
  // 0.16, while a duration of 0 falls back to the next start.
  const Case cases[] = {{{}, {{0.0, 0.40}, {0.40, 2.40}, {2.40, 2.48}}},
                        {{2, 0, 1}, {{0.0, 0.16}, {0.40, 2.40}, {2.40, 2.48}}}};
  for (const Case& c : cases) {
    const auto timings = manager.createTokenTimings({tokenA, 4242, tokenB}, {0, 5, 30}, {1, 1, 1}, c.durations);
    ASSERT_EQ(timings.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(timings[i].startTime, c.spans[i].first, 1e-9);
      EXPECT_NEAR(timings[i].endTime, c.spans[i].second, 1e-9);
    }
    EXPECT_EQ(timings[1].token, "token_4242");
    EXPECT_EQ(timings[0].token, " hel");
  }
  // Sorted by frame, equal frames in input order; lists of different lengths give nothing.
  const auto sorted = manager.createTokenTimings({tokenB, tokenA, 4}, {9, 2, 2}, {1, 1, 1}, {});
  EXPECT_THAT(std::vector<std::int64_t>({sorted[0].tokenId, sorted[1].tokenId, sorted[2].tokenId}), ElementsAre(tokenA, 4, tokenB));
  EXPECT_TRUE(manager.createTokenTimings({1, 2}, {0}, {1, 1}, {}).empty());

  // The unknown id gives a timing but no text.
  const auto result = manager.processTranscriptionResult({tokenA, 4242, tokenB}, {0, 5, 30}, {1, 1, 1}, {}, 0, {}, 0.1);
  EXPECT_EQ(result.text, "hello");
  EXPECT_EQ(result.tokenTimings->size(), 3u);
}

TEST_F(AsrManagerTest, ConfidenceRulesAndTextAssembly) {
  initializeAB();
  struct Case {
    std::vector<float> confidences;
    std::int64_t tokenCount;
    bool isEmpty;
    float expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The usual result is the mean of the token confidences, raised to at least 0.1: a mean of 0.05
  // gives 0.1, and (1.0 + 1.0 + 0.7) / 3 gives 0.9. Empty text gives 0.1 even with a confidence of
  // 0.9. A list whose length differs from the token count, an empty one included, gives 0.5.
  const Case cases[] = {{{0.05f, 0.05f}, 2, false, 0.1f}, {{1.0f, 1.0f, 0.7f}, 3, false, 0.9f},
                        {{0.9f}, 1, true, 0.1f},          {{}, 2, false, 0.5f},
                        {{0.9f}, 2, false, 0.5f},         {{nan, 0.5f}, 2, false, 1.0f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(manager.calculateConfidence(9.0, c.tokenCount, c.isEmpty, c.confidences), c.expected);
  EXPECT_FALSE(log.messagesContaining("Expected token confidences but got none - this should not happen").empty());

  // Ids alone, as a stream's final text is asked for.
  const auto idsOnly = manager.processTranscriptionResult({tokenA, tokenB}, {}, {}, {}, 0, {}, 0);
  EXPECT_EQ(idsOnly.text, "hello");
  EXPECT_TRUE(idsOnly.tokenTimings && idsOnly.tokenTimings->empty());
  EXPECT_EQ(idsOnly.duration, 0.0);
  EXPECT_FLOAT_EQ(idsOnly.confidence, 0.5f);
  // The unknown id adds no text, so the empty-text value applies instead of 0.5.
  EXPECT_FLOAT_EQ(manager.processTranscriptionResult({4242}, {}, {}, {}, 0, {}, 0).confidence, 0.1f);

  const TokenTiming t0{"x", 0, 1.0, 2.0, 0.3f};
  const TokenTiming t1{"y", 0, 3.0, 4.0, 0.4f};
  // Timings are paired with ids by position. Id 99 has no text but still uses up t1, so tokenB
  // adds to the text and gets no timing. From t0 the times and confidence are kept, while its
  // token and id are replaced.
  const auto [text, timings] = manager.convertTokensWithExistingTimings({tokenA, 99, tokenB}, {t0, t1});
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(timings, (std::vector<TokenTiming>{{" hel", tokenA, 1.0, 2.0, 0.3f}}));
  EXPECT_EQ(AsrManager::normalizedTimingToken("\u2581a\u2581b"), " a b");
  // Zeros are appended up to the target length; input that is already longer is returned uncut.
  EXPECT_EQ(AsrManager::padAudioIfNeeded({1, 2}, 4), (std::vector<float>{1, 2, 0, 0}));
  EXPECT_EQ(AsrManager::padAudioIfNeeded({1, 2, 3}, 2).size(), 3u);
}

}  // namespace asr_manager_tests
