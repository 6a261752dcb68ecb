/*
 * Checks how RnntDecoder turns encoder frames into tokens, using small generated models whose
 * answers are fixed by a code written into each frame. The fixture sets up the code table, and
 * load() writes a decoder and a joint model to disk and wraps them in a decoder that starts from
 * the blank. Tests then pass in encoder outputs and compare the tokens, the end-of-utterance flag
 * and the state kept between calls. The first state value serves as a counter: it grows by one for
 * each emitted token, so it shows which steps were committed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/Streaming/RnntDecoder.hpp"
#include "tests/support/EouModelBuilder.hpp"
#include "tests/support/ErrorCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace rnnt_decoder_tests {

namespace {

namespace fs = std::filesystem;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using tessaro::ASRError;
using tessaro::DecodeResult;
using tessaro::RnntDecoder;
using testing_support::EouModelBuilder;

constexpr std::int64_t eou = EouModelBuilder::eouId;
constexpr std::int64_t blank = EouModelBuilder::blankId;
constexpr std::int64_t A = 5, B = 6, C = 7, D = 8, E = 9;

// An encoder output [1, 4, T] whose frame t carries codes[t]; with `timeMajor` the same values
// laid out frame after frame (strides {4T, 1, 4}).
std::shared_ptr<MLMultiArray> encoderOutput(const std::vector<int>& codes, bool timeMajor = false) {
  const auto frames = static_cast<std::int64_t>(codes.size());
  const std::int64_t features = EouModelBuilder::features;
  if (!timeMajor) {
    auto array = MLMultiArray::make({1, features, frames}, MLMultiArrayDataType::float32);
    for (std::int64_t t = 0; t < frames; ++t) array->setValue({0, 0, t}, codes[static_cast<std::size_t>(t)]);
    return array;
  }
  // The array only points into this vector, so the vector has to outlive it; the deleter passed
  // below frees it with the array. For three frames of four features the codes sit at offsets 0, 4
  // and 8, and the other values stay zero.
  auto* storage = new std::vector<float>(static_cast<std::size_t>(features * frames), 0.0f);
  for (std::int64_t t = 0; t < frames; ++t) (*storage)[static_cast<std::size_t>(t * features)] = static_cast<float>(codes[static_cast<std::size_t>(t)]);
  return std::make_shared<MLMultiArray>(storage->data(), platform::ml::Shape{1, features, frames}, MLMultiArrayDataType::float32,
                                        platform::ml::Shape{features * frames, 1, features},
                                        [storage](void*) { delete storage; });
}

EouModelBuilder::Variations omitting(const char* output) {
  EouModelBuilder::Variations variations;
  variations.decoderOmits = output;
  return variations;
}

// One element is enough, because the tests use the state only as a count of committed steps.
float stateValue(const MLMultiArray& state) { return static_cast<float>(state.value(std::int64_t{0})); }

class RnntDecoderTest : public testing::Test {
 protected:
  // Codes 100 and 101 spell two tokens each (A B, then D E after B); 102 spells C; 103, 104
  // spell D and E; silence (0) is the end of utterance; 105 is blank.
  RnntDecoderTest() {
    // With three arguments the middle one is the previous token, and such a rule goes before the
    // two-argument one. So code 101 gives D after B, and then E after D, for which it has no rule
    // of its own.
    builder.on(100, A).on(100, A, B).on(100, B, C).on(101, E).on(101, B, D).on(102, C).on(103, D).on(104, E).on(0, eou);
  }

  RnntDecoder load(EouModelBuilder::Variations variations = {}) {
    builder.vary(variations);
    // A new numbered folder for each set lets one test load several decoders without one set
    // overwriting another.
    const fs::path folder = models.path() / std::to_string(++sets);
    builder.writeModelSet(folder);
    return RnntDecoder(MLModel::load(folder / "decoder.mlmodelc"), MLModel::load(folder / "joint_decision.mlmodelc"));
  }

  testing_support::TemporaryFolder models;
  EouModelBuilder builder;
  int sets = 0;
};

// A blank step emits nothing and its prediction state is dropped, so after two blank frames the
// decoder is where it started. Keeping that state would move the counter off zero.
TEST_F(RnntDecoderTest, BlankLeavesTheStateAsItWas) {
  auto decoder = load();
  EXPECT_EQ(decoder.decodeWithEOU(*encoderOutput({105, 105}), 0, 0, std::nullopt), DecodeResult{});
  EXPECT_EQ(decoder.lastToken(), blank);
  EXPECT_EQ(stateValue(decoder.hState()), 0.0f);
  EXPECT_EQ(stateValue(decoder.cState()), 0.0f);
}

TEST_F(RnntDecoderTest, AFrameEmitsAtMostTwoTokensAndTheNextFrameGoesOnFromThem) {
  auto decoder = load();
  // Frame 0 would spell A B C; it stops after B. Frame 1 starts after B: D, then E.
  const auto result = decoder.decodeWithEOU(*encoderOutput({100, 101}), 0, 0, std::nullopt);
  EXPECT_EQ(result, (DecodeResult{{A, B, D, E}, false}));
  EXPECT_EQ(decoder.lastToken(), E);
  EXPECT_EQ(stateValue(decoder.hState()), 4.0f);  // four committed steps
  EXPECT_EQ(stateValue(decoder.cState()), 4.0f);
}

// The end-of-utterance id sets the flag; it is not listed among the tokens and does not become the
// last token. The state counts 1, for C alone, although the models also ran on frame 1.
TEST_F(RnntDecoderTest, EndOfUtteranceStopsTheCallWithoutCommittingItsStep) {
  auto decoder = load();
  const auto result = decoder.decodeWithEOU(*encoderOutput({102, 0, 103}), 0, 0, std::nullopt);
  EXPECT_EQ(result, (DecodeResult{{C}, true}));
  EXPECT_EQ(decoder.lastToken(), C);
  EXPECT_EQ(stateValue(decoder.hState()), 1.0f);
  // The next call goes on from C: frame 2's D was never decoded.
  EXPECT_EQ(decoder.decode(*encoderOutput({103}), 0, 0, std::nullopt), (std::vector<std::int64_t>{D}));
}

// Decoding runs from skipFrames up to the smaller of the valid length and the frame count. The
// valid length counts from frame 0, not from the first frame kept: length 4 with skip 2 leaves
// frames 2 and 3, which give E and C. Length 9 is cut to the five frames there are.
TEST_F(RnntDecoderTest, ValidOutputLengthAndSkipFramesBoundTheFrames) {
  struct Case {
    std::optional<std::int64_t> validOutLen;
    std::int64_t skipFrames;
    std::vector<std::int64_t> tokens;
  };
  for (const Case& c : {Case{2, 0, {C, D}}, Case{9, 0, {C, D, E, C, D}}, Case{std::nullopt, 3, {C, D}}, Case{4, 2, {E, C}}}) {
    auto decoder = load();
    EXPECT_EQ(decoder.decode(*encoderOutput({102, 103, 104, 102, 103}), 0, c.skipFrames, c.validOutLen), c.tokens);
  }
}

TEST_F(RnntDecoderTest, NothingRunsWhenSkipFramesReachesTheLimit) {
  auto decoder = load();
  // Code 300 lies outside the joint's table: any model run on it would fail.
  EXPECT_EQ(decoder.decodeWithEOU(*encoderOutput({300, 300, 300}), 0, 2, 2), DecodeResult{});
  EXPECT_EQ(decoder.decodeWithEOU(*encoderOutput({300, 300, 300}), 0, 3, std::nullopt), DecodeResult{});
  EXPECT_EQ(decoder.decodeWithEOU(*encoderOutput({300}), 0, 0, 0), DecodeResult{});
  // Gives the three checks above their meaning: the same code does fail once a frame lies inside
  // the limits.
  EXPECT_THROW(decoder.decodeWithEOU(*encoderOutput({300}), 0, 0, std::nullopt), std::exception);
}

// Feature f of frame t lies at offset 4t + f here. Reading the array as if it were packed by
// feature would find a zero at offset 1 for frame 1, which is the end-of-utterance code, and
// decoding would stop after C.
TEST_F(RnntDecoderTest, ReadsTheEncoderOutputThroughItsStrides) {
  auto decoder = load();
  EXPECT_EQ(decoder.decode(*encoderOutput({102, 103, 104}, true), 0, 0, std::nullopt), (std::vector<std::int64_t>{C, D, E}));
}

// Codes 100 and 101 choose a token by the one before it, so taking the wrong step of the
// prediction output could change the result. The expected tokens are those the single-step model
// gives for the same frames.
TEST_F(RnntDecoderTest, APredictionOutputOfSeveralStepsContributesItsLast) {
  EouModelBuilder::Variations multiStep;
  multiStep.multiStepPrediction = true;
  auto decoder = load(multiStep);
  EXPECT_EQ(decoder.decode(*encoderOutput({100, 101}), 0, 0, std::nullopt), (std::vector<std::int64_t>{A, B, D, E}));
}

TEST_F(RnntDecoderTest, ResetStartsFromTheBlankWithZeroStates) {
  auto decoder = load();
  EXPECT_EQ(decoder.decode(*encoderOutput({102}), 0, 0, std::nullopt), (std::vector<std::int64_t>{C}));
  // C after C is blank: the state carries over between calls.
  EXPECT_TRUE(decoder.decode(*encoderOutput({102}), 0, 0, std::nullopt).empty());
  decoder.resetState();
  EXPECT_EQ(decoder.lastToken(), blank);
  EXPECT_EQ(stateValue(decoder.hState()), 0.0f);
  EXPECT_EQ(stateValue(decoder.cState()), 0.0f);
  EXPECT_EQ(decoder.decode(*encoderOutput({102}), 0, 0, std::nullopt), (std::vector<std::int64_t>{C}));
  // One step counted from zero; a reset that kept the old state would show 2.
  EXPECT_EQ(stateValue(decoder.hState()), 1.0f);
}

// Bad inputs and missing model outputs both have to end in processingFailed, with a message naming
// the value or output at fault. A batch of zero is an error too, not an empty result.
TEST_F(RnntDecoderTest, OutputsOutsideTheContractFailWithWhatIsWrong) {
  struct Case {
    const char* name;
    EouModelBuilder::Variations variations;
    std::shared_ptr<MLMultiArray> encoder;
    std::int64_t skipFrames;
    std::string message;
  };
  EouModelBuilder::Variations noTokenId;
  noTokenId.jointWithoutTokenId = true;
  const std::vector<Case> cases = {
      {"empty batch", {}, MLMultiArray::make({0, 4, 3}, MLMultiArrayDataType::float32), 0, "Encoder output has shape [0, 4, 3]"},
      {"rank 2", {}, MLMultiArray::make({4, 3}, MLMultiArrayDataType::float32), 0, "Encoder output has shape [4, 3]"},
      {"rank 4", {}, MLMultiArray::make({1, 4, 3, 1}, MLMultiArrayDataType::float32), 0, "Encoder output has shape [1, 4, 3, 1]"},
      {"two batches", {}, MLMultiArray::make({2, 4, 3}, MLMultiArrayDataType::float32), 0, "Encoder output has shape [2, 4, 3]"},
      {"int32 frames", {}, MLMultiArray::make({1, 4, 3}, MLMultiArrayDataType::int32), 0, "Encoder output has type int32"},
      {"negative skip", {}, encoderOutput({102}), -1, "skipFrames -1 is negative"},
      {"no decoder", omitting("decoder"), encoderOutput({102}), 0, "Missing decoder output \"decoder\""},
      {"no h_out", omitting("h_out"), encoderOutput({102}), 0, "Missing decoder output \"h_out\""},
      {"no c_out", omitting("c_out"), encoderOutput({102}), 0, "Missing decoder output \"c_out\""},
      {"no token_id", noTokenId, encoderOutput({102}), 0, "Missing joint output \"token_id\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = load(c.variations);
    // Limit 2 with no skip leaves at least one frame to decode, which the missing-output cases
    // need: their errors are expected from this call, not from loading.
    const auto error = testing_support::errorThrownBy<ASRError>([&] { decoder.decodeWithEOU(*c.encoder, 0, c.skipFrames, 2); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), tessaro::ASRErrorCase::processingFailed);
    EXPECT_NE(std::string(error->what()).find(c.message), std::string::npos) << error->what();
    EXPECT_EQ(decoder.lastToken(), blank);
  }
}

}  // namespace

}  // namespace rnnt_decoder_tests
