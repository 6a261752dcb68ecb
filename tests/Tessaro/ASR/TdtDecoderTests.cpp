/*
 * Runs the TDT decoding loop against small networks built for each test, whose joint answers are
 * chosen per encoder frame, so every expected token and timestamp can be worked out by hand. A
 * test registers answers with the builder, gets a code for each, loads the two networks, then
 * decodes a list of codes in which 0 stands for silence. The fixture's decoder state outlives a
 * decode call, so tests either replace it between runs or rely on what the previous window left in
 * it. The last test calls the projection copy and the duration lookup directly, without networks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/ML/MLModel.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/TDT/TdtDecoderV2.hpp"
#include "Tessaro/ASR/TDT/TdtDecoderV3.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

namespace tdt_decoder_tests {

using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using tessaro::ASRConfig;
using tessaro::ASRError;
using tessaro::TdtDecoderState;
using tessaro::TdtDecoderV2;
using tessaro::TdtDecoderV3;
using tessaro::TdtHypothesis;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing_support::CodedToken;
using testing_support::TransducerModelBuilder;

namespace {

// Matches the blank id of the default configuration, which the version-3 decoder uses; silence
// from a builder made with another blank would come out as tokens.
constexpr std::int64_t blank = 8192;
constexpr std::int64_t tokenA = 11;
constexpr std::int64_t tokenB = 22;

// What one decoding call is given besides the models; eff = min(length, frames).
struct Call {
  // One code per encoder frame, as returned by the builder's `add`. Frames past the end of the
  // list produce no token, so {a, b, c, d} over 6 frames ends with two silent ones.
  std::vector<int> codes{};
  std::int64_t frames = 20;
  // The lengths told to the decoder are separate from the tensor's size: a test may claim 1 of 2
  // frames to reach the short-input path, or 20 where only 10 exist to run past the end.
  std::optional<std::int64_t> encoderLength{};  // default: frames
  std::optional<std::int64_t> actualFrames{};   // default: frames
  std::int64_t contextFrameAdjustment = 0;
  bool isLastChunk = false;
  // Added to the emitted timestamps: a token on frame 9 with offset 100 is reported at 109.
  std::int64_t globalFrameOffset = 0;
};

// Call `load` before `decode`, which dereferences both model pointers; they are null until then. A
// later `load` replaces the pair, so one test can go through several builders.
class TdtDecoderTest : public testing::Test {
 protected:
  // Writes and loads the prediction and joint networks of `builder`.
  void load(const TransducerModelBuilder& models) {
    decoderModel = MLModel::load(models.writeDecoder(folder.path()));
    jointModel = MLModel::load(models.writeJoint(folder.path()));
  }

  TdtHypothesis decode(const Call& call, TdtDecoderState& decoderState, const ASRConfig& config = ASRConfig::default_()) {
    const std::int64_t length = call.encoderLength.value_or(call.frames);
    // A new decoder is made for each call, so in these tests information passes from one window to
    // the next through `decoderState`.
    return TdtDecoderV3(config).decodeWithTimings(TransducerModelBuilder::encoderFrames(call.codes, call.frames), length,
                                                  call.actualFrames.value_or(call.frames), *decoderModel, *jointModel,
                                                  decoderState, call.contextFrameAdjustment, call.isLastChunk,
                                                  call.globalFrameOffset);
  }
  TdtHypothesis decode(const Call& call) { return decode(call, state); }

  // Returns the text of the expected ASRError. If decoding succeeds instead, a failure is
  // recorded, and the empty string returned makes the caller's comparison fail too. Other
  // exception types pass through to the test.
  std::string failureOf(const Call& call, const ASRConfig& config = ASRConfig::default_()) {
    try {
      decode(call, state, config);
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), tessaro::ASRErrorCase::processingFailed);
      return error.what();
    }
    ADD_FAILURE() << "decoding succeeded";
    return {};
  }

  // A state that carries a token: it is not primed, and it resumes from `timeJump`.
  TdtDecoderState carried(std::optional<std::int64_t> timeJump, float recurrentValue = 5) {
    TdtDecoderState carriedState = TdtDecoderState::make();
    // Only the hidden array is filled; the cell array keeps the zeros from `make`, which the
    // failure test relies on.
    tessaro::resetData(*carriedState.hiddenState, recurrentValue);
    // The last token and the cached output keep the decoder from treating the state as fresh. The
    // 7 in the output agrees with what the test network answers for token 7, namely the token id
    // itself.
    carriedState.lastToken = 7;
    carriedState.predictorOutput = MLMultiArray::fromFloats({1, 640, 1}, std::vector<float>(640, 7.0f));
    carriedState.timeJump = timeJump;
    return carriedState;
  }

  // Hands `change` the TDT part of a copy of the default configuration, so a test states only the
  // limit it is about.
  static ASRConfig configWith(std::function<void(tessaro::TdtConfig&)> change) {
    ASRConfig config = ASRConfig::default_();
    change(config.tdtConfig);
    return config;
  }

  testing_support::TemporaryFolder folder;
  TransducerModelBuilder builder{blank};
  std::shared_ptr<MLModel> decoderModel;
  std::shared_ptr<MLModel> jointModel;
  TdtDecoderState state = TdtDecoderState::make();
};

std::vector<int> repeated(int code, std::size_t count) { return std::vector<int>(count, code); }

}  // namespace

// The effective length min(1, 2) = 1 is below two frames. The test network adds 1 to the hidden
// array per run, so a remaining zero shows that not even priming took place.
TEST_F(TdtDecoderTest, SequenceShorterThanTwoFramesRunsNothing) {
  const int a = builder.add({tokenA});
  load(builder);
  const auto hypothesis = decode({.codes = {a, a}, .frames = 2, .encoderLength = 1});
  EXPECT_TRUE(hypothesis.isEmpty());
  EXPECT_FALSE(hypothesis.lastToken);
  EXPECT_EQ(state.hiddenState->value(std::int64_t{0}), 0.0);  // no prediction-network run
  EXPECT_FALSE(state.predictorOutput);
  EXPECT_FALSE(state.timeJump);
}

// The start is max(0, timeJump + adjustment), with a missing jump counted as 0: -3 gives 0, 2 + 1
// gives 3, and no jump with adjustment 4 gives 4. The exception is a carried jump of exactly 0
// with no adjustment, which starts at frame 25.
TEST_F(TdtDecoderTest, StartFrameFollowsTheCarriedTimeJump) {
  const int a = builder.add({tokenA});
  load(builder);
  struct Case {
    std::optional<std::int64_t> timeJump;
    std::int64_t adjustment;
    std::int64_t firstFrame;
  };
  for (const Case& c : {Case{std::nullopt, 0, 0}, Case{0, 0, 25}, Case{-3, 0, 0}, Case{2, 1, 3}, Case{std::nullopt, 4, 4}}) {
    SCOPED_TRACE(testing::Message() << "timeJump " << c.timeJump.value_or(-99) << " adjustment " << c.adjustment);
    TdtDecoderState resumed = carried(c.timeJump);
    // Every frame holds a token, so the first timestamp reveals the start frame; 40 frames leave
    // room for the case that starts at 25.
    const auto hypothesis = decode({.codes = repeated(a, 40), .frames = 40, .contextFrameAdjustment = c.adjustment}, resumed);
    ASSERT_TRUE(hypothesis.hasTokens());
    EXPECT_EQ(hypothesis.timestamps.front(), c.firstFrame);
  }
}

// A jump of 30 lies beyond the 20 frames, so there is nothing to decode. The jump is expected back
// as 30, not reduced by the window to 10, and the cached output must still be the same object.
TEST_F(TdtDecoderTest, StartAtOrPastTheEndLeavesTheStateUntouched) {
  const int a = builder.add({tokenA});
  load(builder);
  TdtDecoderState resumed = carried(30);
  const auto predictor = resumed.predictorOutput;
  const auto hypothesis = decode({.codes = repeated(a, 20), .frames = 20}, resumed);
  EXPECT_TRUE(hypothesis.isEmpty());
  EXPECT_EQ(resumed.timeJump, 30);
  EXPECT_EQ(resumed.lastToken, 7);
  EXPECT_EQ(resumed.predictorOutput, predictor);
  EXPECT_EQ(resumed.hiddenState->value(std::int64_t{0}), 5.0);
}

// The 9 written beforehand must vanish. With the network adding 1 per run, zeroing and then three
// runs (blank, token, token) leave 3, while skipping the reset would leave 12.
TEST_F(TdtDecoderTest, FreshStateIsZeroedAndPrimedWithBlankOnce) {
  const int a = builder.add({tokenA});
  load(builder);
  tessaro::resetData(*state.hiddenState, 9);  // fresh: no last token, no cached output
  const auto hidden = state.hiddenState;
  const auto hypothesis = decode({.codes = {0, a, 0, a}, .frames = 6});
  EXPECT_THAT(hypothesis.ySequence, ElementsAre(tokenA, tokenA));
  // Zeroed, then one priming run and one run per token, written into the same arrays.
  EXPECT_EQ(state.hiddenState, hidden);
  EXPECT_THAT(state.hiddenState->floats(), testing::Each(3.0f));
  // The test network's cell array records the last token fed to it, so 11 shows that a token's
  // run, not the priming blank, came last.
  EXPECT_THAT(state.cellState->floats(), testing::Each(static_cast<float>(tokenA)));
  EXPECT_EQ(state.lastToken, tokenA);
  ASSERT_TRUE(state.predictorOutput);
  EXPECT_EQ(state.predictorOutput->value(std::int64_t{0}), static_cast<double>(tokenA));
}

// Starting at 5, one run gives 6; an extra priming run with blank would have made it 7.
TEST_F(TdtDecoderTest, CarriedStateIsNotPrimed) {
  const int a = builder.add({tokenA});
  load(builder);
  TdtDecoderState resumed = carried(std::nullopt, 5);
  const auto hypothesis = decode({.codes = {a, 0, 0}, .frames = 4}, resumed);
  EXPECT_THAT(hypothesis.ySequence, ElementsAre(tokenA));
  EXPECT_THAT(resumed.hiddenState->floats(), testing::Each(6.0f));  // only the run for the token
}

// The carried jump is the frame reached minus the window length. Blanks of 4 over 22 frames stop
// at 24 and carry 2; blanks of 3 over 20 frames stop at 21 and carry 1. Bin 0 also ends at exactly
// 20, so a blank of duration 0 still moves on instead of looping on its frame.
TEST_F(TdtDecoderTest, BlankDurationsDecideTheCarriedTimeJump) {
  struct Case {
    std::int64_t durationBin;
    std::int64_t frames;
    std::int64_t timeJump;
  };
  for (const Case& c : {Case{1, 20, 0}, Case{0, 20, 0}, Case{4, 20, 0}, Case{4, 22, 2}, Case{3, 20, 1}}) {
    SCOPED_TRACE(testing::Message() << "bin " << c.durationBin << " frames " << c.frames);
    TransducerModelBuilder silence(blank);
    silence.setSilence({blank, 1.0f, c.durationBin});
    load(silence);
    // Each case needs a new state: a jump of 0 left by the case before could start this one at
    // frame 25, past the end of its window.
    state = TdtDecoderState::make();
    const auto hypothesis = decode({.frames = c.frames});
    EXPECT_TRUE(hypothesis.isEmpty());
    EXPECT_EQ(state.timeJump, c.timeJump);
    EXPECT_FALSE(state.lastToken);
  }
}

// NaN and -0.2 become 0 and 1.7 becomes 1, so the score is 0 + 1 + 0 + 0.25 = 1.25. Without
// clamping, a single NaN would turn the whole sum into NaN. Infinity gives 0 as well, not 1.
TEST_F(TdtDecoderTest, ProbabilitiesAreClampedAndSummed) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const int a = builder.add({tokenA, nan});
  const int b = builder.add({tokenB, 1.7f});
  const int c = builder.add({tokenA, -0.2f});
  const int d = builder.add({tokenB, 0.25f});
  load(builder);
  const auto hypothesis = decode({.codes = {a, b, c, d}, .frames = 6});
  EXPECT_THAT(hypothesis.ySequence, ElementsAre(tokenA, tokenB, tokenA, tokenB));
  EXPECT_THAT(hypothesis.tokenConfidences, ElementsAre(0.0f, 1.0f, 0.0f, 0.25f));
  EXPECT_FLOAT_EQ(hypothesis.score, 1.25f);
  EXPECT_THAT(hypothesis.timestamps, ElementsAre(0, 1, 2, 3));
  EXPECT_TRUE(hypothesis.tokenDurations.empty());
  EXPECT_FLOAT_EQ(TdtDecoderV3::clampProbability(std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_FLOAT_EQ(TdtDecoderV3::clampProbability(0.5f), 0.5f);
}

// Frame 0 is silent. On frame 1 the duration 0 keeps the loop in place, so the joint sees the same
// frame and answers tokenA again; after that second emission the loop goes on to frame 2.
TEST_F(TdtDecoderTest, ZeroDurationsStayOnTheFrameOnce) {
  const int stay = builder.add({tokenA, 1.0f, 0});
  const int next = builder.add({tokenB, 1.0f, 1});
  load(builder);
  const auto hypothesis = decode({.codes = {0, stay, next}, .frames = 5});
  // The second token at frame 1 is given duration 1 instead of staying again.
  EXPECT_THAT(hypothesis.ySequence, ElementsAre(tokenA, tokenA, tokenB));
  EXPECT_THAT(hypothesis.timestamps, ElementsAre(1, 1, 2));
}

// With a limit of 1 over 10 frames, the token at frame 0 has t' = 1 and is pushed to min(2, 9) =
// 2, and so on up to frame 8. From there the loop lands on min(10, 9) = 9, whose token would reach
// the end and is dropped, so 9 is not among the timestamps.
TEST_F(TdtDecoderTest, SymbolLimitPerFrameForcesTheTimeForward) {
  const int a = builder.add({tokenA, 1.0f, 1});
  const int still = builder.add({tokenB, 1.0f, 0});
  load(builder);
  const auto single = configWith([](auto& tdt) { tdt.maxSymbolsPerStep = 1; });
  // Every emission jumps to min(t' + 1, last).
  EXPECT_THAT(decode({.codes = repeated(a, 10), .frames = 10}, state, single).timestamps, ElementsAre(0, 2, 4, 6, 8));

  // Two symbols per frame: the zero-duration token is emitted twice at frame 0, then forced on
  // to frame min(0 + 1 + 1, last) = 2.
  state = TdtDecoderState::make();
  const auto two = configWith([](auto& tdt) { tdt.maxSymbolsPerStep = 2; });
  // Both tokenB emissions come from frame 0. Frame 1 carries the same code but is jumped over,
  // otherwise more of them would appear.
  const auto hypothesis = decode({.codes = {still, still, a, 0}, .frames = 5}, state, two);
  EXPECT_THAT(hypothesis.ySequence, ElementsAre(tokenB, tokenB, tokenA));
  EXPECT_THAT(hypothesis.timestamps, ElementsAre(0, 0, 2));
}

// The window is longer than the limit of 150 tokens. Frames 0 to 149 emit one token each, and the
// attempt on frame 150, with t' = 151, is refused, so the carried jump is -49.
TEST_F(TdtDecoderTest, TokenLimitStopsInsideTheWindowWithANegativeTimeJump) {
  const int a = builder.add({tokenA});
  load(builder);
  const auto hypothesis = decode({.codes = repeated(a, 200), .frames = 200});
  ASSERT_EQ(hypothesis.ySequence.size(), 150u);
  EXPECT_EQ(hypothesis.timestamps.back(), 149);
  EXPECT_EQ(state.timeJump, 151 - 200);  // the refused 151st token's t' - eff

  // The next call resumes at max(0, timeJump + adjustment).
  const auto next = decode({.codes = repeated(a, 200), .frames = 200, .contextFrameAdjustment = 60});
  // The carried -49 plus the adjustment of 60 gives 11, which depends on `state` not being
  // replaced between the two calls.
  EXPECT_EQ(next.timestamps.front(), 11);
}

// The token sits on frame 9 of 10, so its duration of 1 takes t' to 10, the end of the window. In
// a window that is not the last, this means no token and a carried jump of 10 - 10 = 0. The joint
// suppresses repeats here so that the flush emits the token just once.
TEST_F(TdtDecoderTest, TokenReachingTheEndIsDroppedUnlessTheFlushTakesIt) {
  TransducerModelBuilder::Variations suppress;
  suppress.jointSuppressesRepeats = true;
  builder.vary(suppress);
  const int a = builder.add({tokenA});
  load(builder);
  std::vector<int> codes(10, 0);
  codes[9] = a;
  EXPECT_TRUE(decode({.codes = codes, .frames = 10}).isEmpty());
  EXPECT_EQ(state.timeJump, 0);

  // The final window's flush tries the last frames; the repeat is refused afterwards and five
  // blanks end it.
  state = TdtDecoderState::make();
  const auto last = decode({.codes = codes, .frames = 10, .isLastChunk = true, .globalFrameOffset = 100});
  EXPECT_THAT(last.ySequence, ElementsAre(tokenA));
  EXPECT_THAT(last.timestamps, ElementsAre(109));
  // After the last window the jump and the cached output are cleared, while the last token stays.
  EXPECT_FALSE(state.timeJump);
  EXPECT_FALSE(state.predictorOutput);
  EXPECT_EQ(state.lastToken, tokenA);
}

// Repeats are not suppressed here, so the flush goes on until its limit of ten passes.
TEST_F(TdtDecoderTest, FlushRunsAtMostMaxSymbolsPasses) {
  const int a = builder.add({tokenA});
  load(builder);
  std::vector<int> codes(10, 0);
  // Both frames carry the token because the flush reads both; a silent frame 8 would answer blank
  // on its passes.
  codes[8] = a;
  codes[9] = a;
  // Frames 9, 9, 8, 9, 9, 8, ...: the joint answers tokenA at each, so every pass emits. The
  // main loop's token at frame 8 comes first; the one at 9 reaches the end and is dropped.
  const auto hypothesis = decode({.codes = codes, .frames = 10, .isLastChunk = true});
  EXPECT_EQ(hypothesis.ySequence.size(), 1u + 10u);
  EXPECT_EQ(hypothesis.timestamps.front(), 8);
  // Flush tokens are stamped 9 even on the passes that read frame 8.
  EXPECT_THAT(std::vector<std::int64_t>(hypothesis.timestamps.begin() + 1, hypothesis.timestamps.end()), testing::Each(9));
}

// Three token ids make the decoder discard its cached output, although they are still recorded as
// the last token. tokenA is the contrast case, whose output must stay cached.
TEST_F(TdtDecoderTest, BoundaryTokensDropTheCachedOutput) {
  for (const std::int64_t token : {std::int64_t{7883}, std::int64_t{7952}, std::int64_t{7948}, tokenA}) {
    SCOPED_TRACE(token);
    TransducerModelBuilder models(blank);
    const int code = models.add({token});
    load(models);
    state = TdtDecoderState::make();
    decode({.codes = {0, code, 0}, .frames = 5});
    EXPECT_EQ(state.lastToken, token);
    if (token == tokenA) {
      ASSERT_TRUE(state.predictorOutput);
      EXPECT_EQ(state.predictorOutput->value(std::int64_t{0}), static_cast<double>(tokenA));
    } else {
      EXPECT_FALSE(state.predictorOutput);
    }
  }
}

TEST_F(TdtDecoderTest, VersionTwoDecoderUsesItsOwnBlank) {
  TransducerModelBuilder models(1024);
  const int a = models.add({tokenA});
  load(models);
  // Silent frames answer 1024, this builder's blank, so the same input tells the two decoders
  // apart: the first yields one token, the second also reports the silence as tokens.
  const auto encoder = TransducerModelBuilder::encoderFrames({0, a, 0, 0}, 6);
  // The second argument replaces the blank id and leaves the rest of the configuration, such as
  // the sample rate, as passed in.
  const TdtDecoderV2 v2(ASRConfig::default_(), 1024);
  EXPECT_EQ(v2.config.tdtConfig.blankId, 1024);
  EXPECT_EQ(v2.config.sampleRate, ASRConfig::default_().sampleRate);
  const auto hypothesis = v2.decodeWithTimings(encoder, 6, 6, *decoderModel, *jointModel, state, 0, false, 0);
  EXPECT_THAT(hypothesis.ySequence, ElementsAre(tokenA));

  // The version-3 decoder keeps the configured blank (8192), so 1024 is a token to it.
  state = TdtDecoderState::make();
  const auto v3 = TdtDecoderV3(ASRConfig::default_()).decodeWithTimings(encoder, 6, 6, *decoderModel, *jointModel, state, 0, false, 0);
  EXPECT_THAT(v3.ySequence, testing::Contains(1024));
}

// Failures carry an exact text and must leave the state as if the call had not been made. In the
// second one the claimed 20 frames agree with each other, so decoding starts, and the tensor's ten
// frames run out at index 10.
TEST_F(TdtDecoderTest, ErrorTextsAndTheStateAfterAFailure) {
  const int a = builder.add({tokenA, 1.0f, 1});
  // Bin 4 is accepted with the default durations; 5 is the first index past them.
  const int outOfRange = builder.add({tokenB, 1.0f, 5});
  load(builder);
  EXPECT_EQ(failureOf({.codes = {a, a, outOfRange}, .frames = 5}),
            "ASR processing failed: Duration bin index out of range: 5");
  // The encoder reports more frames than its output holds.
  EXPECT_EQ(failureOf({.codes = repeated(a, 10), .frames = 10, .encoderLength = 20, .actualFrames = 20}),
            "ASR processing failed: Encoder frame index out of range: 10");

  // A failure part way (after tokens were fed to the network) leaves the state as it came in.
  TdtDecoderState resumed = carried(-2, 5);
  const auto predictor = resumed.predictorOutput;
  const auto hidden = resumed.hiddenState;
  EXPECT_THROW(decode({.codes = {a, a, outOfRange}, .frames = 5}, resumed), ASRError);
  // Identity and contents are checked separately. A successful call writes into the caller's
  // arrays; doing so before the outcome is known would leave 7 here, that is 5 plus two token
  // runs.
  EXPECT_EQ(resumed.hiddenState, hidden);
  EXPECT_THAT(resumed.hiddenState->floats(), testing::Each(5.0f));
  EXPECT_THAT(resumed.cellState->floats(), testing::Each(0.0f));
  EXPECT_EQ(resumed.lastToken, 7);
  EXPECT_EQ(resumed.predictorOutput, predictor);
  EXPECT_EQ(resumed.timeJump, -2);

  struct Broken {
    const char* what;
    TransducerModelBuilder::Variations variations;
    const char* text;
  };
  TransducerModelBuilder::Variations noProjection;
  noProjection.decoderWithoutProjection = true;
  TransducerModelBuilder::Variations narrow;
  narrow.decoderProjectionSize = 320;
  for (const Broken& broken : {Broken{"no projection", noProjection, "ASR processing failed: Invalid decoder output"},
                               Broken{"narrow projection", narrow,
                                      "ASR processing failed: Decoder projection hidden size mismatch: [1, 320, 1]"}}) {
    SCOPED_TRACE(broken.what);
    TransducerModelBuilder models(blank);
    models.vary(broken.variations);
    const int code = models.add({tokenA});
    load(models);
    state = TdtDecoderState::make();
    EXPECT_EQ(failureOf({.codes = {code}, .frames = 4}), broken.text);
    // A fresh state is primed first, so the failing run is the priming one; had its result been
    // stored, the hidden array would read 1.
    EXPECT_THAT(state.hiddenState->floats(), testing::Each(0.0f));
  }
}

// The prediction network returns its projection with the axes in another order. The tokens must
// not change, because the values are copied into the decoder's own layout before the joint sees
// them.
TEST_F(TdtDecoderTest, TimeMajorProjectionDecodesAlike) {
  TransducerModelBuilder::Variations timeMajor;
  timeMajor.decoderTimeMajor = true;
  builder.vary(timeMajor);
  const int a = builder.add({tokenA});
  load(builder);
  EXPECT_THAT(decode({.codes = {0, a, a}, .frames = 4}).ySequence, ElementsAre(tokenA, tokenA));
}

// Each case breaks one rule for copying a projection into the decoder's prepared [1, 640, 1] step:
// rank, batch, element type, destination shape, hidden size, time axis or stride.
TEST(TdtDecoderProjection, ContractChecks) {
  const auto destination = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
  struct Case {
    std::shared_ptr<MLMultiArray> projection;
    std::shared_ptr<MLMultiArray> destination;
    const char* text;
  };
  // With a stride of 2 the last of the 640 elements sits at offset 639 * 2 = 1278, beyond the 640
  // elements the shape counts, so the array must be refused. The storage has 1280 floats, so that
  // offset still exists in memory.
  static float storage[1280] = {};
  const auto strided = std::make_shared<MLMultiArray>(storage, platform::ml::Shape{1, 640, 1}, MLMultiArrayDataType::float32,
                                                      platform::ml::Shape{1280, 2, 1});
  const Case cases[] = {
      {MLMultiArray::make({1, 640}, MLMultiArrayDataType::float32), destination, "Invalid decoder projection rank: [1, 640]"},
      {MLMultiArray::make({2, 640, 1}, MLMultiArrayDataType::float32), destination, "Unsupported decoder batch dimension: 2"},
      {MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float16), destination, "Unsupported decoder projection type: float16"},
      {MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32), MLMultiArray::make({1, 320, 1}, MLMultiArrayDataType::float32),
       "Prepared decoder step shape mismatch: 1x320x1"},
      {MLMultiArray::make({1, 320, 1}, MLMultiArrayDataType::float32), destination, "Decoder projection hidden size mismatch: [1, 320, 1]"},
      {MLMultiArray::make({1, 640, 2}, MLMultiArrayDataType::float32), destination, "Decoder projection time axis must be 1: [1, 640, 2]"},
      {strided, destination, "Decoder projection stride exceeds buffer bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      TdtDecoderV3::populatePreparedDecoderProjection(*c.projection, *c.destination);
      ADD_FAILURE() << "accepted";
    } catch (const ASRError& error) {
      // `message()` is the bare reason; `what()`, compared in the tests above, puts "ASR
      // processing failed: " in front of it.
      EXPECT_EQ(error.message(), c.text);
    }
  }
  std::vector<float> values(640);
  for (int i = 0; i < 640; ++i) values[i] = static_cast<float>(i);
  // The distinct values 0 to 639 show that a [1, 1, 640] projection is copied in order, while the
  // destination keeps its own shape.
  TdtDecoderV3::populatePreparedDecoderProjection(*MLMultiArray::fromFloats({1, 1, 640}, values), *destination);
  EXPECT_EQ(destination->floats(), values);
  EXPECT_EQ(tessaro::shapeString(*destination), "1x640x1");
  EXPECT_EQ(TdtDecoderV3::mapDurationBin(4, {0, 1, 2, 3, 4}), 4);
  EXPECT_THROW(TdtDecoderV3::mapDurationBin(-1, {0, 1}), ASRError);
}

}  // namespace tdt_decoder_tests
