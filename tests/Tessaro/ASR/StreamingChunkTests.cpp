/*
 * Exercises the decoding of one streaming window at a time through AsrManager, with models that
 * turn coded audio into known tokens. A window is decoded with the tokens that came before it,
 * which serve to drop repeats and also tell a first window from a later one. Decoder state is kept
 * per audio source and carries over between calls, so tests reset it before each independent run.
 * Long windows are decoded in pieces, yet must read as one result and must leave the state alone
 * when any piece fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/AsrManager.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

namespace streaming_chunk_tests {

namespace fs = std::filesystem;
using platform::ml::MLMultiArray;
using tessaro::AsrManager;
using tessaro::AsrModels;
using tessaro::AudioSource;
using testing::ElementsAre;
using testing_support::TransducerModelBuilder;
using Tokens = std::vector<std::int64_t>;

namespace {

class StreamingChunkTest : public testing::Test {
 protected:
  void initialize(const TransducerModelBuilder& models) {
    const fs::path folder = AsrModels::defaultCacheDirectory();
    // Clears the folder so that no file of an earlier model set is left among the new ones.
    fs::remove_all(folder);
    models.writeModelSet(folder);
    manager.initialize(AsrModels::load(folder));
  }

  // Declared before the manager, so the temporary home exists when the manager is built and is
  // still there when it is destroyed.
  testing_support::TemporaryHome home;
  AsrManager manager;
};

// Consecutive ids: filler(100, 20) is 100 to 119, which shares nothing with the repeats searched
// for.
Tokens filler(std::int64_t first, std::size_t count) {
  Tokens tokens(count);
  for (std::size_t i = 0; i < count; ++i) tokens[i] = first + static_cast<std::int64_t>(i);
  return tokens;
}

Tokens joined(Tokens a, const Tokens& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST_F(StreamingChunkTest, DuplicateRemovalRules) {
  struct Case {
    const char* what;
    Tokens previous;
    Tokens current;
    std::int64_t maxOverlap;
    Tokens deduped;
    std::int64_t removed;
  };
  // The removed count covers everything up to the end of the match, not just the matched tokens.
  // In "boundary search", 3 and 4 match at position 2 of the current window, so the two 8s before
  // them go too and 4 are removed. With the repeat at position 19 the count is 19 + 2 = 21. A
  // suffix of the previous tokens that equals the start of the current ones is tried first: 6, 7
  // removes 2, although 1 to 5 would also match further in.
  const Case cases[] = {
      {"exact overlap", {1, 4, 5, 6}, {5, 6, 9}, 12, {9}, 2},
      {"boundary token across the seam", {3, 4, 7883}, {7883, 10, 11}, 12, {10, 11}, 1},
      {"boundary search", {1, 2, 3, 4}, {8, 8, 3, 4, 7}, 12, {7}, 4},
      {"one previous token", {5}, {5, 6}, 12, {5, 6}, 0},
      {"overlap limit 1", {1, 2}, {1, 2, 3}, 1, {1, 2, 3}, 0},
      {"only the boundary token", {3, 7952}, {7952}, 12, {}, 1},
      {"exact overlap beats a longer boundary match", {1, 2, 3, 4, 5, 6, 7}, {6, 7, 1, 2, 3, 4, 5}, 12, {1, 2, 3, 4, 5}, 2},
      {"repeat at position 20 is not searched", {50, 51}, joined(filler(100, 20), {50, 51}), 12, joined(filler(100, 20), {50, 51}), 0},
      {"repeat at position 19 is found", {50, 51}, joined(filler(100, 19), {50, 51, 9}), 12, {9}, 21},
      {"repeat older than the last 15 tokens", joined({90, 91}, filler(200, 15)), {90, 91, 5}, 12, {90, 91, 5}, 0},
  };
  for (const Case& c : cases) {
    const auto [deduped, removed] = manager.removeDuplicateTokenSequence(c.previous, c.current, c.maxOverlap);
    EXPECT_EQ(deduped, c.deduped) << c.what;
    EXPECT_EQ(removed, c.removed) << c.what;
  }
}

TEST_F(StreamingChunkTest, OnlyTheFirstWindowIsAlignedToWholeFrames) {
  TransducerModelBuilder builder;
  const int b = builder.add({22});
  initialize(builder);
  // Twelve full frames of tokens in 16000 samples: the thirteenth frame exists only when the
  // window is aligned to 16640 samples, which lets the twelfth token's duration end inside.
  const auto audio = TransducerModelBuilder::codedAudio(std::vector<int>(12, b), 16000);
  manager.resetDecoderState(AudioSource::microphone);
  const auto first = manager.transcribeStreamingChunk(audio, AudioSource::microphone, {}, false);
  EXPECT_EQ(first.tokens.size(), 12u);
  manager.resetDecoderState(AudioSource::microphone);
  // The non-empty previous tokens are what make this a later window; 999 matches nothing, so the
  // missing twelfth token is not a removed duplicate. The 16000 samples are 12.5 frames of 1280,
  // and here they are not rounded up to 13.
  const auto later = manager.transcribeStreamingChunk(audio, AudioSource::microphone, {999}, false);
  EXPECT_EQ(later.tokens.size(), 11u);
  EXPECT_THAT(later.timestamps, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
}

TEST_F(StreamingChunkTest, FailedWindowLeavesTheSourceStateUntouched) {
  TransducerModelBuilder builder;
  const int a = builder.add({11});
  const int broken = builder.add({22, 1.0f, 9});
  initialize(builder);
  // A short window failing, and a long one whose second piece fails after the first succeeded.
  std::vector<int> longCodes(432000 / 1280, 0);
  longCodes[3] = a;
  // Frame 200 starts at sample 256000, past the 239360 samples (187 frames) of the first piece, so
  // the failure comes after a piece has already been decoded.
  longCodes[200] = broken;
  const std::vector<float> windows[] = {TransducerModelBuilder::codedAudio({a, a, broken}, 16000),
                                        TransducerModelBuilder::codedAudio(longCodes, 432000)};
  for (const auto& window : windows) {
    // A reference to the manager's own state, so the checks after the throw see whatever the call
    // wrote. The planted values differ from those of a reset state, which means that a reset would
    // be noticed as well as a partial update.
    auto& state = manager.decoderState(AudioSource::system);
    tessaro::resetData(*state.hiddenState, 4);
    state.lastToken = 5;
    state.predictorOutput = MLMultiArray::fromFloats({1, 640, 1}, std::vector<float>(640, 5.0f));
    state.timeJump = -3;
    const auto predictor = state.predictorOutput;
    EXPECT_THROW(manager.transcribeStreamingChunk(window, AudioSource::system, {1}, false), tessaro::ASRError)
        << window.size();
    EXPECT_THAT(state.hiddenState->floats(), testing::Each(4.0f));
    EXPECT_EQ(state.lastToken, 5);
    // Compares with the array held before the call: a new array with equal contents would not
    // pass.
    EXPECT_EQ(state.predictorOutput, predictor);
    EXPECT_EQ(state.timeJump, -3);
  }
}

TEST_F(StreamingChunkTest, LongWindowIsDecodedWholeInPieces) {
  TransducerModelBuilder builder;
  for (int k = 1; k <= 100; ++k) builder.add({1000 + k, 0.8f, 1});
  initialize(builder);
  std::vector<int> codes(432000 / 1280, 0);
  Tokens expectedTokens;
  // With 337 whole frames the loop stops at frame 333 and yields 112 tokens. Codes wrap after 100,
  // so frame 300 carries token 1001 again.
  Tokens expectedFrames;
  // Not in the window's last frame: a window that is not the stream's last leaves a token there.
  for (std::size_t frame = 0; frame + 1 < codes.size(); frame += 3) {
    codes[frame] = 1 + static_cast<int>(frame / 3 % 100);
    expectedTokens.push_back(1000 + codes[frame]);
    expectedFrames.push_back(static_cast<std::int64_t>(frame));
  }
  const auto audio = TransducerModelBuilder::codedAudio(codes, 432000);

  // The first piece is what the same first 239360 samples give as a window of their own.
  manager.resetDecoderState(AudioSource::microphone);
  const std::vector<float> firstPiece(audio.begin(), audio.begin() + 239360);
  const auto first = manager.transcribeStreamingChunk(firstPiece, AudioSource::microphone, {}, false);

  // The whole window: every coded token once, at its frame from the window's start, nothing
  // lost or repeated at the seam between the pieces.
  manager.resetDecoderState(AudioSource::microphone);
  const auto whole = manager.transcribeStreamingChunk(audio, AudioSource::microphone, {}, false);
  EXPECT_EQ(whole.tokens, expectedTokens);
  EXPECT_EQ(whole.timestamps, expectedFrames);
  EXPECT_EQ(whole.confidences, std::vector<float>(expectedTokens.size(), 0.8f));
  // An empty first piece would make the prefix comparison below pass without checking anything.
  ASSERT_FALSE(first.tokens.empty());
  EXPECT_EQ(Tokens(whole.tokens.begin(), whole.tokens.begin() + static_cast<std::ptrdiff_t>(first.tokens.size())),
            first.tokens);

  // Duplicate removal applies to the first piece only.
  manager.resetDecoderState(AudioSource::microphone);
  // The previous tokens end in 1001, 1002, just as this window starts, so two tokens and their
  // timestamps go. The same pair at frames 300 and 303 must stay.
  const auto deduped = manager.transcribeStreamingChunk(audio, AudioSource::microphone, {7, 1001, 1002}, false);
  EXPECT_EQ(deduped.tokens, Tokens(expectedTokens.begin() + 2, expectedTokens.end()));
  EXPECT_EQ(deduped.timestamps, Tokens(expectedFrames.begin() + 2, expectedFrames.end()));
}

}  // namespace streaming_chunk_tests
