#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "tests/Tessaro/ASR/CustomVocabulary/CtcFixture.hpp"
#include "tests/Tessaro/ASR/Streaming/StreamingFixture.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

namespace streaming_vocabulary_boosting_tests {

namespace fs = std::filesystem;
using platform::LogLevel;
using tessaro::ContextBiasingConstants::VocabSizeConfig;
using tessaro::CtcModels;
using tessaro::CtcModelVariant;
using tessaro::CustomVocabularyContext;
using tessaro::StreamingAsrConfig;
using tessaro::StreamingAsrManager;
using testing::ElementsAre;
using testing_support::CtcModelBuilder;
using testing_support::ScriptedStreamingEngines;
using testing_support::TransducerModelBuilder;

namespace {

constexpr std::int64_t blank = 8192;
using ctc_fixture::pist;
using ctc_fixture::ra;

// Codes of the coded audio, the same to both model sets: the recogniser hears "the rapist"
// (once with tokens 11 and 12, once with 13 and 14, so the engine's duplicate removal never
// takes the second for a repeat of the first); the CTC models hear "▁Thera" (far above
// "▁the"), "▁ra" and "pist", the pieces of "Therapist".
constexpr int theCode = 1, rapistCode = 2, pistCode = 3, secondTheCode = 4, secondRapistCode = 5;

struct Said {
  int code;
  std::int64_t block;  // 1280-sample block of the stream
};

// Windows aligned with the coded blocks: an 8 s chunk (100 blocks) with 2 s (25 blocks) of
// context each side, so windows are [0, 160000), [96000, 288000), [224000, 416000)...
StreamingAsrConfig alignedConfig(double minContext, double threshold) {
  return StreamingAsrConfig{8.0, 1.0, 2.0, 2.0, minContext, threshold};
}

class StreamingVocabularyBoostingTest : public streaming_fixture::StreamingTest {
 protected:
  StreamingVocabularyBoostingTest() {
    transducer.add({11, 0.9f});
    transducer.add({12, 0.9f});
    transducer.add({blank, 1.0f});
    transducer.add({13, 0.9f});
    transducer.add({14, 0.9f});
    transducer.vocabulary({{11, "\u2581the"}, {12, "\u2581rapist"}, {13, "\u2581the"}, {14, "\u2581rapist"}});

    ctc.add(ctc_fixture::theraRow());
    ctc.addPeak(ra);
    ctc.addPeak(pist);
    ctc.add(ctc_fixture::theraRow());
    ctc.addPeak(ra);
  }

  CtcModels ctcModels(CtcModelBuilder::Variations variations = {}, CtcModelVariant variant = CtcModelVariant::ctc110m) {
    return ctc_fixture::installCtcModels(ctc, variations, variant);
  }
  static CustomVocabularyContext vocabulary(std::size_t terms = 1) { return ctc_fixture::therapistVocabulary(terms); }

  static std::vector<float> audio(const std::vector<Said>& said, std::size_t samples) {
    std::vector<int> codes(samples / TransducerModelBuilder::samplesPerCode, 0);
    for (const Said& s : said) codes[static_cast<std::size_t>(s.block)] = s.code;
    return TransducerModelBuilder::codedAudio(codes, samples);
  }

  // "the rapist" in the first window, on the stream's first blocks.
  static std::vector<Said> firstPhrase() { return {{theCode, 5}, {rapistCode, 18}, {pistCode, 19}}; }
  // "the rapist" in the second window's right context: after the first window's 150 CTC frames.
  static std::vector<Said> secondPhrase() {
    return {{secondTheCode, 200}, {secondRapistCode, 213}, {pistCode, 214}};
  }
  static std::vector<Said> both() {
    auto said = firstPhrase();
    for (const Said& s : secondPhrase()) said.push_back(s);
    return said;
  }

  // Pushes the audio as two buffers (the first completes the first window), finishes, and
  // returns the final text with every update published.
  std::pair<std::string, std::vector<tessaro::StreamingTranscriptionUpdate>> run(StreamingAsrManager& recognizer,
                                                                                 const std::vector<float>& samples) {
    auto updates = recognizer.transcriptionUpdates();
    push(recognizer, samples, 0, 160000);
    push(recognizer, samples, 160000, samples.size());
    auto text = recognizer.finish();
    recognizer.cancel();
    return {std::move(text), drain(*updates)};
  }

  static std::vector<std::string> texts(const std::vector<tessaro::StreamingTranscriptionUpdate>& updates) {
    std::vector<std::string> result;
    for (const auto& update : updates) result.push_back(update.text);
    return result;
  }

  TransducerModelBuilder transducer;
  CtcModelBuilder ctc{ctc_fixture::therapistPieces()};
};

}  // namespace

TEST_F(StreamingVocabularyBoostingTest, ConfigurationChoosesThresholdsByVocabularySize) {
  const auto models = ctcModels();
  auto recognizer = StreamingAsrManager::create(StreamingAsrConfig::streaming(), engines.factory());
  EXPECT_FALSE(recognizer->vocabBoostingEnabled());
  EXPECT_FALSE(recognizer->vocabSizeConfig());
  struct Case {
    std::size_t terms;
    const char* large;
    VocabSizeConfig sizeConfig;
  };
  for (const Case& c : {Case{10, "false", {0.5f, 3.0f}}, Case{11, "true", {0.6f, 2.5f}}}) {
    recognizer->configureVocabularyBoosting(vocabulary(c.terms), models);
    EXPECT_TRUE(recognizer->vocabBoostingEnabled());
    EXPECT_EQ(recognizer->vocabSizeConfig(), c.sizeConfig);
    EXPECT_TRUE(log.contains(LogLevel::info, "Vocabulary boosting configured with " + std::to_string(c.terms) +
                                                 " terms (isLargeVocab: " + c.large + ")"));
  }
}

TEST_F(StreamingVocabularyBoostingTest, ConfirmedWindowsAreRescoredTowardsTheVocabulary) {
  auto recognizer = started(alignedConfig(10.0, 0.8), transducer);
  recognizer->configureVocabularyBoosting(vocabulary(), ctcModels());
  // The first window starts the stream; the second starts 6 s in, and its words lie beyond the
  // first window's length: they are rescored on the window's own clock, where the CTC frames are.
  const auto [text, updates] = run(*recognizer, audio(both(), 288000));
  ASSERT_EQ(updates.size(), 3u);  // two windows and the flush, whose words the engine drops as repeats
  EXPECT_THAT(texts(updates), ElementsAre("Therapist", "Therapist", ""));
  EXPECT_TRUE(updates[0].isConfirmed);
  EXPECT_TRUE(updates[1].isConfirmed);
  // The update keeps the recognised tokens and their stream times.
  EXPECT_THAT(updates[1].tokenIds, ElementsAre(13, 14));
  ASSERT_EQ(updates[1].tokenTimings.size(), 2u);
  EXPECT_NEAR(updates[1].tokenTimings[0].startTime, 200 * 0.08, 1e-9);
  EXPECT_EQ(recognizer->confirmedTranscript(), "Therapist");
  EXPECT_EQ(text, "Therapist Therapist");
  EXPECT_EQ(log.messagesContaining("Vocabulary rescoring applied 1 replacement(s) in streaming chunk").size(), 2u);
  EXPECT_EQ(log.messagesContaining("  'the rapist' \u2192 'Therapist'").size(), 2u);
  EXPECT_TRUE(log.contains(LogLevel::debug, "  'the rapist' \u2192 'Therapist'"));
}

TEST_F(StreamingVocabularyBoostingTest, FinishKeepsAReplacedWindowsTextWithAndWithoutBoosting) {
  // Nothing is confident enough to confirm: each window replaces the volatile text before it,
  // and the flush's empty text replaces the last.
  const auto samples = audio({{theCode, 5}, {rapistCode, 18}, {pistCode, 19}, {secondTheCode, 150}}, 288000);
  for (const bool boosting : {false, true}) {
    ScriptedStreamingEngines recorded;
    auto recognizer = StreamingAsrManager::create(alignedConfig(10.0, 0.95), recorded.factory());
    recognizer->start(installModels(transducer), tessaro::AudioSource::microphone);
    if (boosting) recognizer->configureVocabularyBoosting(vocabulary(), ctcModels());
    const auto [text, updates] = run(*recognizer, samples);
    EXPECT_THAT(texts(updates), ElementsAre("the rapist", "the", "")) << boosting;
    EXPECT_EQ(recognizer->volatileTranscript(), "") << boosting;
    EXPECT_EQ(recognizer->confirmedTranscript(), "") << boosting;
    // Unconfirmed windows are not rescored.
    EXPECT_EQ(text, "the rapist the") << boosting;
    EXPECT_EQ(recognizer->finish(), text) << boosting;
  }
  EXPECT_TRUE(log.messagesContaining("Vocabulary rescoring").empty());
}

TEST_F(StreamingVocabularyBoostingTest, WindowsTheCtcModelsCannotRescoreKeepTheirText) {
  using Head = CtcModelBuilder::Variations::Head;
  struct Case {
    const char* what;
    CtcModelBuilder::Variations variations;
    LogLevel level;
    const char* line;
  };
  const Case cases[] = {
      // Warnings go to the system log at the error level.
      {"failing models", {.failingPredictions = true}, LogLevel::error, "Vocabulary rescoring failed: "},
      {"no frames", {.head = Head::noFrames}, LogLevel::debug, "Vocabulary rescoring skipped: no log probs from CTC"},
  };
  // Every window confirms, also the first: empty, so confidence 0.1 and no token timings.
  const auto samples = audio(secondPhrase(), 288000);
  for (const Case& c : cases) {
    log.clear();
    ScriptedStreamingEngines recorded;
    auto recognizer = StreamingAsrManager::create(alignedConfig(0.0, 0.05), recorded.factory());
    recognizer->start(installModels(transducer), tessaro::AudioSource::microphone);
    recognizer->configureVocabularyBoosting(vocabulary(), ctcModels(c.variations));
    auto updates = recognizer->transcriptionUpdates();
    push(*recognizer, samples, 0, 160000);
    const auto first = updates->next();
    ASSERT_TRUE(first) << c.what;
    EXPECT_TRUE(first->isConfirmed) << c.what;
    EXPECT_EQ(first->text, "") << c.what;
    // A window without timings never reaches the CTC models.
    EXPECT_TRUE(log.messagesContaining("Vocabulary rescoring").empty()) << c.what;

    push(*recognizer, samples, 160000, samples.size());
    const auto second = updates->next();
    ASSERT_TRUE(second) << c.what;
    EXPECT_TRUE(second->isConfirmed) << c.what;
    EXPECT_EQ(second->text, "the rapist") << c.what;
    const auto lines = log.messagesContaining("Vocabulary rescoring");
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << c.what;
    EXPECT_TRUE(log.contains(c.level, lines[0])) << c.what;
    EXPECT_EQ(recognizer->finish(), "the rapist") << c.what;
  }
}

TEST_F(StreamingVocabularyBoostingTest, AFailedConfigurationKeepsTheEarlierSetWhole) {
  auto fresh = StreamingAsrManager::create(StreamingAsrConfig::streaming(), engines.factory());
  // Models of the other variant that fail every prediction, and whose folder has no tokenizer.
  const auto broken = ctcModels({.failingPredictions = true}, CtcModelVariant::ctc06b);
  fs::remove(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b) / "tokenizer.json");
  EXPECT_THROW(fresh->configureVocabularyBoosting(vocabulary(11), broken), tessaro::CtcTokenizer::Error);
  EXPECT_FALSE(fresh->vocabBoostingEnabled());

  auto recognizer = started(alignedConfig(10.0, 0.8), transducer);
  recognizer->configureVocabularyBoosting(vocabulary(), ctcModels());
  EXPECT_THROW(recognizer->configureVocabularyBoosting(vocabulary(11), broken), tessaro::CtcTokenizer::Error);
  // Still the small vocabulary's thresholds, and still the working spotter.
  EXPECT_EQ(recognizer->vocabSizeConfig(), (VocabSizeConfig{0.5f, 3.0f}));
  const auto [text, updates] = run(*recognizer, audio(firstPhrase(), 160000));
  EXPECT_THAT(texts(updates), ElementsAre("Therapist", ""));
  EXPECT_EQ(text, "Therapist");
  EXPECT_TRUE(log.messagesContaining("Vocabulary rescoring failed").empty());
}

}  // namespace streaming_vocabulary_boosting_tests
