/*
 * Runs the keyword spotter on small scripted models, so that expected values can be worked out by
 * hand. Audio is a row of blocks that each carry a code; the models turn a code into a fixed row
 * of logits, and the spotter turns that row into log-probabilities, one frame per block. The tests
 * first check this matrix for empty, short and long audio and for differently shaped models, then
 * the keyword detections drawn from it. The fixture keeps its own copy of the logits, which must
 * match what it registers with the builder.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/ML/NSError.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "tests/Tessaro/ASR/CustomVocabulary/CtcFixture.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

namespace ctc_keyword_spotter_tests {

namespace fs = std::filesystem;
using testing_support::CtcModelBuilder;
using testing_support::TransducerModelBuilder;
using tessaro::CtcKeywordSpotter;
using tessaro::CtcLogProbs;
using tessaro::CustomVocabularyContext;
using tessaro::CustomVocabularyTerm;
using Head = CtcModelBuilder::Variations::Head;

namespace {

constexpr std::int64_t blank = 8;  // the fixture's pieces take columns 0 to 7

class CtcKeywordSpotterTest : public testing::Test {
 protected:
  // The order of registration matters: logits_ lists these rows under codes 1, 2 and 3, with 0 for
  // silence. Adding or moving a row here needs the same change there, or row() gives the wrong
  // expectation.
  CtcKeywordSpotterTest() {
    peak = builder.addPeak(5);                      // "▁tovin"
    other = builder.addPeak(2);                     // "▁t"
    // Columns 3 to 6 far below the blank, at known depths; the rest out of reach.
    deep = builder.add({-30, -30, -30, -12.5f, -13.5f, -14.5f, -15.5f, -30, 0});
  }

  // Each call writes its models to a new numbered folder, so spotters with different variations
  // can live side by side in one test. The vocabulary size doubles as the blank's column: eight
  // pieces take 0 to 7, which leaves 8.
  CtcKeywordSpotter spotter(CtcModelBuilder::Variations variations = {}) {
    const fs::path folder = folder_.path() / ("set" + std::to_string(sets_++));
    builder.vary(variations).writeModelSet(folder);
    const auto models = tessaro::CtcModels::loadDirect(folder, tessaro::CtcModelVariant::ctc110m);
    return CtcKeywordSpotter(models, static_cast<std::int64_t>(models.vocabulary.size()));
  }

  // The log-softmax row the spotter must give for a code's scripted logits.
  std::vector<float> row(int code) const { return CtcKeywordSpotter::logSoftmax(logits_.at(code), 1.0f); }

  // The resize makes the length exact whatever the number of codes: surplus samples are cut, and a
  // shortfall is filled with zeros, which the models read as silence.
  static std::vector<float> audio(const std::vector<int>& codes, std::size_t samples) {
    auto result = TransducerModelBuilder::codedAudio(codes, samples);
    result.resize(samples);
    return result;
  }

  // Returns the error's text, or a text that matches none of the expected messages, so a call that
  // does not throw fails the caller's comparison.
  template <typename Action>
  static std::string failure(Action action) {
    try {
      action();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }

  CtcModelBuilder builder{ctc_fixture::pieces()};
  int peak = 0, other = 0, deep = 0;

 private:
  testing_support::TemporaryFolder folder_;
  int sets_ = 0;
  // The builder's rows again, by code, for the expected values.
  std::map<int, std::vector<float>> logits_{
      {0, {-10, -10, -10, -10, -10, -10, -10, -10, 0}},
      {1, {-10, -10, -10, -10, -10, 0, -10, -10, -10}},
      {2, {-10, -10, 0, -10, -10, -10, -10, -10, -10}},
      {3, {-30, -30, -30, -12.5f, -13.5f, -14.5f, -15.5f, -30, 0}},
  };
};

// The size checks are ASSERTs because the loops index both matrices by the sizes of `actual`. They
// leave only this helper, so the calling test goes on. A tolerance of 0 demands equal values.
void expectRowsNear(const CtcLogProbs& actual, const CtcLogProbs& expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t t = 0; t < actual.size(); ++t) {
    ASSERT_EQ(actual[t].size(), expected[t].size()) << "frame " << t;
    for (std::size_t v = 0; v < actual[t].size(); ++v) EXPECT_NEAR(actual[t][v], expected[t][v], tolerance) << t << "," << v;
  }
}

}  // namespace

TEST_F(CtcKeywordSpotterTest, NoSamplesGiveAnEmptyMatrixWithoutRunningAModel) {
  // Models that fail every prediction prove that none ran.
  const auto broken = spotter({.failingPredictions = true});
  EXPECT_EQ(broken.computeLogProbs({}), CtcKeywordSpotter::CtcLogProbResult{});
  const CustomVocabularyContext vocabulary{{CustomVocabularyTerm("tovin", std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{5})}};
  const auto spotted = broken.spotKeywordsWithLogProbs({}, vocabulary);
  EXPECT_TRUE(spotted.detections.empty());
  EXPECT_TRUE(spotted.logProbs.empty());
  EXPECT_EQ(spotted.frameDuration, 0.0);
  EXPECT_EQ(spotted.totalFrames, 0);
  // The counterpart to the empty input: one second of real audio does reach the failing models and
  // throws.
  EXPECT_THROW(broken.computeLogProbs(audio({peak}, 16000)), platform::ml::NSError);
}

TEST_F(CtcKeywordSpotterTest, FramesCoverTheValidSamplesOfOneWindow) {
  const auto spot = spotter();
  EXPECT_EQ(spot.blankId(), blank);
  struct Case {
    std::size_t samples;
    std::int64_t frames;
  };
  // A full window has 188 frames for 240000 samples, about 1276.6 samples a frame, and a part of a
  // frame counts as a whole one: 80000 samples are 62.7 frames, so 63, and 3 samples still give 1.
  for (const Case& c : {Case{3, 1}, Case{80000, 63}, Case{240000, 188}}) {
    const auto result = spot.computeLogProbs(audio({peak, other}, c.samples));
    EXPECT_EQ(result.totalFrames, c.frames) << c.samples;
    EXPECT_EQ(static_cast<std::int64_t>(result.logProbs.size()), c.frames);
    EXPECT_EQ(result.audioSamplesUsed, static_cast<std::int64_t>(c.samples));
    // The duration spreads the valid samples over the frames kept, so it shifts a little with the
    // length: 80000 / 63 / 16000 is about 0.0794 s, a full window about 0.0798 s.
    EXPECT_DOUBLE_EQ(result.frameDuration, static_cast<double>(c.samples) / static_cast<double>(c.frames) / 16000.0);
  }
  // Every frame is exactly the log-softmax of the model's values; the zeros after the samples
  // read as silence.
  const auto result = spot.computeLogProbs(audio({peak, other}, 80000));
  EXPECT_EQ(result.logProbs[0], row(peak));
  EXPECT_EQ(result.logProbs[1], row(other));
  EXPECT_EQ(result.logProbs[62], row(0));
}

TEST_F(CtcKeywordSpotterTest, LongAudioAveragesTheWindowsSharedFrames) {
  // Blocks alternate between two codes, so an averaged frame mixes both.
  std::vector<int> codes;
  for (int block = 0; block < 188; ++block) codes.push_back(block % 2 == 0 ? peak : other);
  // One sample more than a window holds, which is the least that brings in a second window.
  const auto result = spotter().computeLogProbs(audio(codes, 240001));
  // Windows [0, 240000) and [208000, 240001): the second starts inside block 162, so its frame j
  // reads block 162 + j; its 26 valid frames overlap the first window's last 25.
  ASSERT_EQ(result.totalFrames, 189);
  EXPECT_EQ(result.audioSamplesUsed, 240001);
  // With several windows the duration is that of a full window, not the total samples divided by
  // the total frames.
  EXPECT_DOUBLE_EQ(result.frameDuration, 240000.0 / 188 / 16000);
  const auto codeRow = [&](int block) { return row(codes[static_cast<std::size_t>(block)]); };
  // The last frame before the overlap comes from the first window alone.
  EXPECT_EQ(result.logProbs[162], codeRow(162));
  for (int j = 0; j < 25; ++j) {
    const auto first = codeRow(163 + j);
    const auto second = codeRow(162 + j);
    std::vector<float> mean(first.size());
    // The mean is taken of the log-probabilities themselves and not normalised again. Frame 163
    // mixes block 163 of the first window with block 162 of the second, which hold different
    // codes, so a result taken from one window alone would not match.
    for (std::size_t v = 0; v < mean.size(); ++v) mean[v] = (first[v] + second[v]) * 0.5f;
    EXPECT_EQ(result.logProbs[static_cast<std::size_t>(163 + j)], mean) << "frame " << 163 + j;
  }
  // The second window's 26th frame has no partner in the first and is appended as it is: 162 + 25
  // = 187.
  EXPECT_EQ(result.logProbs[188], codeRow(187));
}

TEST_F(CtcKeywordSpotterTest, LongAudioRunsOneWindowPer208000Samples) {
  // 500000 samples: [0, 240000), [208000, 448000), [416000, 500000); 25 frames shared twice.
  const auto result = spotter().computeLogProbs(audio({peak}, 500000));
  // The last window holds 500000 - 416000 = 84000 samples, or 65.8 frames, rounded up to 66. The
  // total is then 188 + 163 + 41 = 392.
  const std::int64_t lastWindowFrames = static_cast<std::int64_t>(std::ceil(84000 / (240000.0 / 188)));
  EXPECT_EQ(result.totalFrames, 188 + (188 - 25) + (lastWindowFrames - 25));
  EXPECT_EQ(result.logProbs[0], row(peak));
}

TEST_F(CtcKeywordSpotterTest, EveryShapeOfTheModelContractGivesTheSameMatrix) {
  // The audio uses all four scripted rows, so a wrong axis order or a lost value would show in
  // some frame.
  const auto samples = audio({peak, other, 0, deep, peak}, 100000);
  const CtcLogProbs expected = spotter().computeLogProbs(samples).logProbs;
  ASSERT_EQ(expected.size(), 79u);
  struct Case {
    const char* name;
    CtcModelBuilder::Variations variations;
    float tolerance;
  };
  // The first five variations only change how the values are laid out or passed, so they must
  // match exactly. The softmax head goes through an exponential and a logarithm, which costs some
  // rounding.
  for (const Case& c : {
           Case{"flat audio", {.audioRank = 1}, 0},
           Case{"Float16 audio", {.audioFloat16 = true}, 0},
           Case{"four-dimensional mel", {.melRank = 4}, 0},
           Case{"no mel length", {.melLengthOutput = false}, 0},
           Case{"channels-first head", {.head = Head::rawChannelsFirst}, 0},
           // The head after its softmax: probabilities back to log-probabilities.
           Case{"softmax head", {.head = Head::softmaxOnly}, 1e-5f},
       }) {
    SCOPED_TRACE(c.name);
    expectRowsNear(spotter(c.variations).computeLogProbs(samples).logProbs, expected, c.tolerance);
  }
}

TEST_F(CtcKeywordSpotterTest, TheEncoderGetsTheMelLengthTheFrontEndImplies) {
  // The revealing encoder adds "mel_length" / 16 to column 0, which on a silent frame is -10.
  struct Case {
    const char* name;
    CtcModelBuilder::Variations variations;
    double melLength;
  };
  for (const Case& c : {
           Case{"reported", {.encoderRevealsMelLength = true}, 63},  // ceil(80000 / 1280)
           Case{"last dimension", {.melLengthOutput = false, .encoderRevealsMelLength = true}, 188},
           Case{"dimension 2 of four, over the report", {.melRank = 4, .encoderRevealsMelLength = true}, 188},
       }) {
    const auto result = spotter(c.variations).computeLogProbs(audio({0}, 80000));
    const auto& silent = result.logProbs.at(0);
    // Log-softmax subtracts one constant from the whole row, so the difference of two columns is
    // still the difference of their logits. The blank's logit is 0, which leaves column 0: a
    // length of 63 gives -10 + 3.9375, and 188 gives -10 + 11.75.
    EXPECT_NEAR(silent[0] - silent[blank], -10 + c.melLength / 16, 1e-4) << c.name;
  }
}

TEST_F(CtcKeywordSpotterTest, BrokenModelsFailWithWhatIsMissing) {
  const auto samples = audio({peak}, 16000);
  struct Case {
    CtcModelBuilder::Variations variations;
    std::string message;
  };
  for (const Case& c : {
           Case{{.melFeaturesMissing = true}, "Missing melspectrogram_features from CTC MelSpectrogram model"},
           Case{{.melLengthOutput = false, .melEmptyLastDimension = true}, "Invalid mel_length for CTC encoder input"},
           Case{{.head = Head::none},
                "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)"},
           Case{{.head = Head::rankTwo}, "Unexpected CTC output rank: [188, 9]"},
       }) {
    const auto spot = spotter(c.variations);
    EXPECT_EQ(failure([&] { spot.computeLogProbs(samples); }), "ASR processing failed: " + c.message);
    try {
      // Even without terms the matrix is computed first, so the same failure must come out here.
      // This path checks the kind and the bare message; the text compared above carries the
      // prefix.
      spot.spotKeywordsWithLogProbs(samples, CustomVocabularyContext{});
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const tessaro::ASRError& error) {
      EXPECT_EQ(error.kind(), tessaro::ASRErrorCase::processingFailed);
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST_F(CtcKeywordSpotterTest, AnEncoderWithoutFramesGivesAnEmptyMatrix) {
  const auto spot = spotter({.head = Head::noFrames});
  // No frames, so no frame duration; the samples were still used.
  EXPECT_EQ(spot.computeLogProbs(audio({peak}, 16000)), (CtcKeywordSpotter::CtcLogProbResult{{}, 0.0, 0, 16000}));
  // The peak in the audio would match this term, so an empty result can only come from the missing
  // frames.
  const CustomVocabularyContext vocabulary{{CustomVocabularyTerm("tovin", std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{5})}};
  const auto spotted = spot.spotKeywordsWithLogProbs(audio({peak}, 16000), vocabulary);
  EXPECT_TRUE(spotted.detections.empty());
  EXPECT_EQ(spotted.totalFrames, 0);
}

TEST_F(CtcKeywordSpotterTest, DetectionsFollowTheVocabularyAndSkipTermsWithoutTokens) {
  using Ids = std::vector<std::int64_t>;
  // Twenty silent blocks put the peak in frame 20, and the zeros after it are silence again, so
  // the best frame has no rival.
  std::vector<int> codes(20, 0);
  codes.push_back(peak);  // block 20
  const auto samples = audio(codes, 80000);
  CustomVocabularyContext vocabulary;
  vocabulary.terms = {
      CustomVocabularyTerm("tovin", std::nullopt, std::nullopt, std::nullopt, Ids{5}),
      CustomVocabularyTerm("tv", std::nullopt, std::nullopt, Ids{5}, Ids{5}),            // shorter than minTermLength
      CustomVocabularyTerm("none"),                                                     // no tokens
      CustomVocabularyTerm("empty", std::nullopt, std::nullopt, Ids{5}, Ids{}),         // empty CTC ids win
      CustomVocabularyTerm("both", std::nullopt, std::nullopt, Ids{3}, Ids{5}),         // CTC ids over tokenIds
      CustomVocabularyTerm("plain", std::nullopt, std::nullopt, Ids{5}),                // tokenIds alone
  };
  const auto spot = spotter();
  const auto spotted = spot.spotKeywordsWithLogProbs(samples, vocabulary);
  const auto matrix = spot.computeLogProbs(samples);
  EXPECT_EQ(spotted.logProbs, matrix.logProbs);
  EXPECT_EQ(spotted.frameDuration, matrix.frameDuration);
  EXPECT_EQ(spotted.totalFrames, 63);
  ASSERT_EQ(spotted.detections.size(), 3u);
  const double frame = 80000.0 / 63 / 16000;
  // Indices into vocabulary.terms of those that survive: detections keep the order of the
  // vocabulary, with the skipped terms left out.
  const std::array<std::size_t, 3> detectedTerms{0, 4, 5};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& detection = spotted.detections[i];
    EXPECT_EQ(detection.term, vocabulary.terms[detectedTerms[i]]);
    // For a keyword of one token the score is that token's log-probability in its best frame.
    EXPECT_EQ(detection.score, row(peak)[5]);
    EXPECT_EQ(detection.totalFrames, 63);
    EXPECT_EQ(detection.startFrame, 20);
    // The end frame is exclusive, so a match in one frame spans 20 to 21 and its times are one
    // frame apart.
    EXPECT_EQ(detection.endFrame, 21);
    EXPECT_EQ(detection.startTime, 20 * frame);
    EXPECT_EQ(detection.endTime, 21 * frame);
  }
  // No terms: no detections, but the matrix.
  const auto empty = spot.spotKeywordsWithLogProbs(samples, CustomVocabularyContext{});
  EXPECT_TRUE(empty.detections.empty());
  EXPECT_EQ(empty.logProbs, matrix.logProbs);
  EXPECT_EQ(empty.totalFrames, 63);
}

TEST_F(CtcKeywordSpotterTest, LongerKeywordsAreHeldToALowerMinimum) {
  // Columns 3, 4, 5 and 6 sit at about -12.5, -13.5, -14.5 and -15.5 on every frame.
  const auto samples = audio(std::vector<int>(63, deep), 80000);
  struct Case {
    std::int64_t column;
    std::size_t tokens;
    std::optional<float> minScore;
    bool detected;
  };
  const auto spot = spotter();
  // With -12 given, four tokens are held to -13, so column 3 at -12.5 passes and column 4 at -13.5
  // does not. Without a score the limit stays at -15: nine tokens do not help column 6 at -15.5.
  for (const Case& c : {
           Case{3, 3, -12.0f, false},  // held to -12
           Case{3, 4, -12.0f, true},   // held to -13
           Case{4, 4, -12.0f, false},
           Case{4, 5, -12.0f, true},   // held to -14
           Case{5, 5, -12.0f, false},
           Case{5, 3, std::nullopt, true},   // -15 for every keyword
           Case{6, 1, std::nullopt, false},
           Case{6, 9, std::nullopt, false},
       }) {
    CustomVocabularyContext vocabulary;
    // Repeating one column keeps the per-token average at that column's value however long the
    // keyword is, so between cases with the same column only the minimum moves.
    vocabulary.terms = {CustomVocabularyTerm("term", std::nullopt, std::nullopt, std::nullopt,
                                             std::vector<std::int64_t>(c.tokens, c.column))};
    const auto spotted = spot.spotKeywordsWithLogProbs(samples, vocabulary, c.minScore);
    EXPECT_EQ(spotted.detections.size(), c.detected ? 1u : 0u) << c.column << " x " << c.tokens;
  }
}

}  // namespace ctc_keyword_spotter_tests
