/*
 * Feeds coded audio to a recogniser that hears "the rapist" and a CTC model that favours the
 * pieces of "Therapist", and checks when the transcript is rewritten. Both models read the same
 * codes, so their answers have to be registered in the same order. Configuring the manager sets a
 * vocabulary, a spotter, a rescorer and size-dependent thresholds together, and they stay in use
 * until replaced, disabled or cleaned up. If rescoring fails or finds nothing to replace, the
 * plain result comes back unchanged.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Tessaro/ASR/AsrManager.hpp"
#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "tests/Tessaro/ASR/CustomVocabulary/CtcFixture.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

namespace vocabulary_boosting_tests {

namespace fs = std::filesystem;
using platform::LogLevel;
using tessaro::ASRResult;
using tessaro::AsrManager;
using tessaro::AsrModels;
using tessaro::AsrModelVersion;
using tessaro::AudioSource;
using tessaro::CtcModels;
using tessaro::CtcModelVariant;
using tessaro::CustomVocabularyContext;
using tessaro::CustomVocabularyTerm;
using tessaro::TokenTiming;
using testing_support::CodedToken;
using testing_support::CtcModelBuilder;
using testing_support::TransducerModelBuilder;
using Head = CtcModelBuilder::Variations::Head;
namespace variants = tessaro::CtcModelVariants;

namespace {

constexpr std::int64_t theToken = 11, rapistToken = 12, blank = 8192;
using ctc_fixture::pist;
using ctc_fixture::thera;
using ctc_fixture::ra;

// A recogniser that hears "the rapist" and a CTC model that hears the pieces of "Therapist":
// code 1 is "the" to the transducer and mostly "▁Thera" (far above "▁the") to the CTC model;
// code 2 is "rapist" and "▁ra"; code 3 is silence and "pist".
class VocabularyBoostingTest : public hub_fixture::HubTest {
 protected:
  VocabularyBoostingTest() {
    // The order of the `add` calls fixes the codes 1, 2 and 3 and must agree with the CTC calls
    // below, since one recording drives both models. Code 3 is blank here, so "pist" is heard by
    // the CTC model alone.
    transducer.add({theToken, 0.9f});
    transducer.add({rapistToken, 0.9f});
    transducer.add({blank, 1.0f});
    transducer.vocabulary({{theToken, "\u2581the"}, {rapistToken, "\u2581rapist"}});
    const fs::path asrFolder = AsrModels::defaultCacheDirectory(AsrModelVersion::v3);
    transducer.writeModelSet(asrFolder);
    manager.initialize(AsrModels::load(asrFolder, std::nullopt, AsrModelVersion::v3));

    ctc.add(ctc_fixture::theraRow());
    ctc.addPeak(ra);
    ctc.addPeak(pist);
  }

  CtcModels ctcModels(CtcModelBuilder::Variations variations = {}, CtcModelVariant variant = CtcModelVariant::ctc110m) {
    return ctc_fixture::installCtcModels(ctc, variations, variant);
  }
  static CustomVocabularyContext vocabulary(std::size_t terms) { return ctc_fixture::therapistVocabulary(terms); }

  // "the" on block `at`, then `pause` blocks of silence, then "rapist" on two blocks.
  static std::vector<float> recording(int at, int pause, std::size_t samples) {
    // For example, recording(5, 12, n) has silence on blocks 0 to 4, code 1 on block 5, silence on
    // 6 to 17, then code 2 on 18 and code 3 on 19.
    std::vector<int> codes(static_cast<std::size_t>(at), 0);
    codes.push_back(1);
    codes.insert(codes.end(), static_cast<std::size_t>(pause), 0);
    codes.push_back(2);
    codes.push_back(3);
    return TransducerModelBuilder::codedAudio(codes, samples);
  }

  // A recogniser result made by hand, for calling the rescoring step without `transcribe`. The two
  // words touch at 0.48 s, so it goes with a recording whose pause is 0.
  static ASRResult plainResult() {
    ASRResult result;
    result.text = "the rapist";
    result.tokenTimings = std::vector<TokenTiming>{{" the", theToken, 0.4, 0.48, 0.9f}, {" rapist", rapistToken, 0.48, 0.56, 0.9f}};
    return result;
  }

  TransducerModelBuilder transducer;
  CtcModelBuilder ctc{ctc_fixture::therapistPieces()};
  AsrManager manager;
};

}  // namespace

// Ten terms still count as a small vocabulary and eleven as a large one, which selects {0.5, 3.0}
// or {0.6, 2.5}. The second pass reconfigures without disabling first, so the checks also show
// that the newer setup replaces the older one.
TEST_F(VocabularyBoostingTest, ConfigurationChoosesThresholdsByVocabularySize) {
  const auto models = ctcModels();
  EXPECT_FALSE(manager.vocabBoostingEnabled());
  struct Case {
    std::size_t terms;
    const char* large;
    tessaro::ContextBiasingConstants::VocabSizeConfig sizeConfig;
  };
  for (const Case& c : {Case{10, "false", {0.5f, 3.0f}}, Case{11, "true", {0.6f, 2.5f}}}) {
    manager.configureVocabularyBoosting(vocabulary(c.terms), models);
    EXPECT_TRUE(manager.vocabBoostingEnabled());
    EXPECT_EQ(manager.vocabSizeConfig(), c.sizeConfig);
    EXPECT_EQ(manager.customVocabulary()->terms.size(), c.terms);
    EXPECT_EQ(manager.ctcSpotter()->blankId(), 8);  // the size of the CTC vocabulary
    EXPECT_EQ(manager.vocabularyRescorer()->vocabulary().terms.size(), c.terms);
    EXPECT_EQ(manager.vocabularyRescorer()->config(), tessaro::VocabularyRescorer::Config::default_());
    EXPECT_TRUE(log.contains(LogLevel::info, "Vocabulary boosting configured with " + std::to_string(c.terms) +
                                                 " terms (isLargeVocab: " + c.large + ")"));
  }
  // An explicit rescorer configuration takes the place of the default one checked above.
  manager.configureVocabularyBoosting(vocabulary(1), models, tessaro::VocabularyRescorer::Config{false, 5});
  EXPECT_EQ(manager.vocabularyRescorer()->config(), (tessaro::VocabularyRescorer::Config{false, 5}));
}

// Configuration is all or nothing. The failing attempt differs from the first in every value
// checked afterwards, so a part swapped in before the tokenizer error would show.
TEST_F(VocabularyBoostingTest, AFailedConfigurationKeepsThePreviousOneWhole) {
  manager.configureVocabularyBoosting(vocabulary(2), ctcModels());
  // The other variant's cache folder has models but no tokenizer.
  auto other = ctcModels({}, CtcModelVariant::ctc06b);
  fs::remove(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b) / "tokenizer.json");
  // Leaves 7 entries, so a spotter built from these models would have blank id 7 instead of 8.
  other.vocabulary.erase(7);
  EXPECT_THROW(manager.configureVocabularyBoosting(vocabulary(11), other), tessaro::CtcTokenizer::Error);
  EXPECT_TRUE(manager.vocabBoostingEnabled());
  EXPECT_EQ(manager.customVocabulary()->terms.size(), 2u);
  EXPECT_EQ(manager.ctcSpotter()->blankId(), 8);
  EXPECT_EQ(manager.vocabularyRescorer()->vocabulary().terms.size(), 2u);
  EXPECT_EQ(manager.vocabSizeConfig(), (tessaro::ContextBiasingConstants::VocabSizeConfig{0.5f, 3.0f}));

  // Without any earlier configuration a failure leaves boosting off.
  AsrManager fresh;
  EXPECT_THROW(fresh.configureVocabularyBoosting(vocabulary(1), other), tessaro::CtcTokenizer::Error);
  EXPECT_FALSE(fresh.vocabBoostingEnabled());
  EXPECT_FALSE(fresh.ctcSpotter());
}

// Two routes switch boosting off, and both have to clear the same five things. Configuring again
// in between gives the second route something to clear.
TEST_F(VocabularyBoostingTest, DisablingAndCleanupDropEverything) {
  const auto models = ctcModels();
  const auto expectOff = [&] {
    EXPECT_FALSE(manager.vocabBoostingEnabled());
    EXPECT_FALSE(manager.customVocabulary());
    EXPECT_FALSE(manager.ctcSpotter());
    EXPECT_FALSE(manager.vocabularyRescorer());
    EXPECT_FALSE(manager.vocabSizeConfig());
  };
  manager.configureVocabularyBoosting(vocabulary(1), models);
  manager.disableVocabularyBoosting();
  expectOff();
  EXPECT_TRUE(log.contains(LogLevel::info, "Vocabulary boosting disabled"));
  manager.configureVocabularyBoosting(vocabulary(1), models);
  manager.cleanup();
  expectOff();
}

// In each of these situations the returned result must equal the input. The steps share one log,
// so their order matters: the first expects no rescoring message at all, and the single failure is
// counted before later steps run.
TEST_F(VocabularyBoostingTest, RescoringLeavesResultsItCannotImproveUnchanged) {
  // Models that fail every prediction: a result without timings never reaches them.
  manager.configureVocabularyBoosting(vocabulary(1), ctcModels({.failingPredictions = true}));
  const auto samples = recording(5, 0, 32000);
  // Timings may be absent, or present but empty; both mean there is nothing to rescore.
  for (const auto& timings : {std::optional<std::vector<TokenTiming>>{}, std::optional(std::vector<TokenTiming>{})}) {
    ASRResult result = plainResult();
    result.tokenTimings = timings;
    EXPECT_EQ(manager.applyVocabularyRescoring(result, samples), result);
  }
  EXPECT_TRUE(log.messagesContaining("Vocabulary rescoring").empty());

  // With timings the failure is logged and the plain result returned.
  EXPECT_EQ(manager.applyVocabularyRescoring(plainResult(), samples), plainResult());
  const auto warnings = log.messagesContaining("Vocabulary rescoring failed: ");
  ASSERT_EQ(warnings.size(), 1u);
  // Something must follow the prefix, so a failure is logged with its cause.
  EXPECT_GT(warnings[0].size(), std::string("Vocabulary rescoring failed: ").size());

  // No CTC frames.
  manager.configureVocabularyBoosting(vocabulary(1), ctcModels({.head = Head::noFrames}));
  EXPECT_EQ(manager.applyVocabularyRescoring(plainResult(), samples), plainResult());
  EXPECT_TRUE(log.contains(LogLevel::debug, "Vocabulary rescoring skipped: no log probs from CTC"));

  // Frames, but nothing replaced: the result exactly, term lists absent.
  CustomVocabularyContext unrelated;
  unrelated.terms.emplace_back("Tovin", std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{6});
  manager.configureVocabularyBoosting(unrelated, ctcModels());
  EXPECT_EQ(manager.applyVocabularyRescoring(plainResult(), samples), plainResult());
  EXPECT_FALSE(log.contains(LogLevel::info, "Vocabulary rescoring applied"));
}

// Goes the whole way: a vocabulary file and published models are loaded, then `transcribe` runs
// recognition and rescoring together.
TEST_F(VocabularyBoostingTest, TranscriptsAreCorrectedTowardsTheVocabulary) {
  // The vocabulary and the CTC models come from the hub, as a host would get them.
  for (const auto variant : variants::allCases) ctc.publish(hub, variants::repo(variant).remotePath(), staging.path());
  const fs::path file = home.path() / "vocabulary.txt";
  // The temporary stream closes at the end of the statement, so the line is on disk before the
  // file is loaded.
  std::ofstream(file) << "Therapist\n";
  const auto loaded = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
  ASSERT_EQ(loaded.vocab.terms.size(), 1u);
  // The term is split into "Thera" and "pist"; the "ra" piece that the CTC model hears on code 2
  // is not part of it.
  EXPECT_EQ(loaded.vocab.terms[0].ctcTokenIds, (std::vector<std::int64_t>{thera, pist}));

  using Terms = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool boosting;
    std::string text;
    Terms terms;
  };
  const Terms therapist = std::vector<std::string>{"Therapist"};
  // The pause decides which span wins. With 12 silent blocks the term replaces both words; with
  // none it replaces "rapist" alone and "the" remains. The long recording puts the speech at block
  // 100, within 500000 samples instead of 32000.
  for (const Case& c : {
           // Only the span over both words reaches the term's first piece.
           Case{"a pause between the words", recording(5, 12, 32000), true, "Therapist", therapist},
           // The word alone reaches it too, and the shorter span goes first.
           Case{"the words together", recording(5, 0, 32000), true, "the Therapist", therapist},
           Case{"a long recording", recording(100, 12, 500000), true, "Therapist", therapist},
           Case{"boosting off", recording(5, 12, 32000), false, "the rapist", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    if (c.boosting) {
      manager.configureVocabularyBoosting(loaded.vocab, loaded.models);
    } else {
      // Needed because the manager still holds the setup from the case before.
      manager.disableVocabularyBoosting();
    }
    const ASRResult result = manager.transcribe(c.samples, AudioSource::system);
    EXPECT_EQ(result.text, c.text);
    // Detected and applied terms are the same list in these cases, and both are absent, not empty,
    // when boosting is off.
    EXPECT_EQ(result.ctcDetectedTerms, c.terms);
    EXPECT_EQ(result.ctcAppliedTerms, c.terms);
    // Timings keep describing the recognised tokens.
    ASSERT_TRUE(result.tokenTimings);
    // Two timings remain even where the text has become the single word "Therapist".
    ASSERT_EQ(result.tokenTimings->size(), 2u);
    EXPECT_EQ((*result.tokenTimings)[1].tokenId, rapistToken);
  }
  EXPECT_TRUE(log.contains(LogLevel::info, "Vocabulary rescoring applied 1 replacement(s)"));
}

}  // namespace vocabulary_boosting_tests
