/*
 * Creates, fills and advances the key-value cache state with scripted models, then reads the
 * caches and positions back. Most checks run a state through prefillKVCache with the cond_step
 * model, and the later ones pass a state on to runFlowLMStep, which changes it in place. The fed
 * values tell where they came from, so a cache cell shows which frame or token was written there.
 * Tests that need a special flowlm_step write its script to the repository folder before asking
 * for the model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Tessaro/TTS/PocketTTS/Pipeline/KVCacheState.hpp"
#include "tests/Tessaro/TTS/PocketTTS/SynthesisFixture.hpp"

namespace kv_cache_state_tests {

namespace {

namespace synth = tessaro::PocketTtsSynthesizer;
namespace scripted = testing_support::pocket_tts::scripted;
using platform::ml::MLMultiArray;

class KVCacheStateTest : public synthesis_fixture::SynthesisTest {
 protected:
  KVCacheStateTest() { writeRepository(); }

  // A voice of `frames` frames whose frame f holds f + 1 everywhere.
  static tessaro::PocketTtsVoiceData voice(std::int64_t frames) {
    // Values start at 1, not 0, so a written frame can be told from cache cells that are still
    // zero. For example, voice(2) holds 1024 ones followed by 1024 twos.
    tessaro::PocketTtsVoiceData data;
    for (std::int64_t f = 0; f < frames; ++f) data.audioPrompt.insert(data.audioPrompt.end(), 1024, static_cast<float>(f + 1));
    data.promptLength = frames;
    return data;
  }

  // Value of layer `layer`'s cache at (half, position, element).
  static float cacheValue(const synth::KVCacheState& state, int layer, int half, std::int64_t position, std::int64_t element) {
    // A position's 1024 elements lie in 16 rows of 64, so element 1023 is read at (15, 63) and
    // element 5 at (0, 5).
    return static_cast<float>(state.caches[layer]->value({half, 0, position, element / 64, element % 64}));
  }
};

TEST_F(KVCacheStateTest, AnEmptyStateHoldsSixZeroCachesAtPositionZero) {
  const auto state = synth::emptyKVCacheState();
  ASSERT_EQ(state.caches.size(), 6u);
  ASSERT_EQ(state.positions.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(state.caches[i]->shape(), (platform::ml::Shape{2, 1, 512, 16, 64}));
    const auto values = state.caches[i]->floats();
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(state.positions[i]->value(std::int64_t{0}), 0.0);
  }
}

TEST_F(KVCacheStateTest, PrefillFeedsTheVoiceFramesThenTheTokensOneByOne) {
  struct Case {
    std::int64_t frames;
    std::size_t tokens;
  };
  const auto condStep = model("cond_step");
  // Covers voice with tokens, tokens alone, voice alone and neither. For {2, 1} the frames take
  // positions 0 and 1, the token takes position 2, and the counter ends at 3.
  for (const Case& c : {Case{2, 1}, Case{0, 2}, Case{3, 0}, Case{0, 0}}) {
    // The last check of each round expects exactly one prefill message, so lines from the round
    // before must go.
    log.clear();
    std::vector<std::vector<float>> tokens(c.tokens, std::vector<float>(1024));
    // Tokens are negative and frames positive, so a swapped order would show: token 0 holds -1,
    // token 1 holds -2.
    for (std::size_t t = 0; t < c.tokens; ++t) std::fill(tokens[t].begin(), tokens[t].end(), -static_cast<float>(t + 1));
    const auto state = synth::prefillKVCache(voice(c.frames), tokens, *condStep);
    const auto fed = c.frames + static_cast<std::int64_t>(c.tokens);
    for (int layer = 0; layer < 6; ++layer) {
      EXPECT_EQ(state.positions[layer]->value(std::int64_t{0}), static_cast<double>(fed));
      for (int half = 0; half < 2; ++half) {
        for (std::int64_t f = 0; f < c.frames; ++f) EXPECT_EQ(cacheValue(state, layer, half, f, 1023), f + 1.0f);
        for (std::size_t t = 0; t < c.tokens; ++t) EXPECT_EQ(cacheValue(state, layer, half, c.frames + t, 5), -(t + 1.0f));
        // The first position after the fed ones must still be zero, also when nothing was fed and
        // that position is 0.
        EXPECT_EQ(cacheValue(state, layer, half, fed, 0), 0.0f);
      }
    }
    EXPECT_EQ(log.messagesContaining("KV cache prefilled to position "),
              std::vector<std::string>{"KV cache prefilled to position " + std::to_string(fed)});
  }
}

TEST_F(KVCacheStateTest, VoiceDataShorterThanItsPromptLengthIsRefusedBeforeAnyPrediction) {
  auto data = voice(2);
  // Three frames need 3072 values, but the data holds only 2048.
  data.promptLength = 3;
  const auto condStep = model("cond_step");
  EXPECT_EQ(failureOf([&] { synth::prefillKVCache(data, {}, *condStep); }),
            "Processing failed: voice prompt of 2048 values cannot hold 3 frames of 1024");
  EXPECT_TRUE(log.messagesContaining("KV cache prefilled").empty());
}

TEST_F(KVCacheStateTest, FlowLmStepReturnsItsOutputsAndAdvancesTheCache) {
  scripted::FlowLmScript script;
  script.logitByPosition = scripted::logitsFrom(0, -1.5f);
  scripted::writeFlowLmStep(repoFolder(), script);
  auto state = synth::prefillKVCache(voice(2), {}, *model("cond_step"));
  // Taken before the step because runFlowLMStep puts new caches into the same state.
  const auto before = state.caches[3];
  const auto step = synth::runFlowLMStep(synth::createNaNSequence(), synth::createBosEmbedding(std::vector<float>(32, 1.0f)),
                                         state, *model("flowlm_step"));
  EXPECT_EQ(step.eosLogit, -1.5f);
  EXPECT_EQ(step.transformerOut->count(), 1024);
  EXPECT_EQ(step.transformerOut->value(std::int64_t{1023}), 2.0);  // the position it ran at
  EXPECT_NE(state.caches[3], before);                             // replaced, not copied into
  EXPECT_EQ(cacheValue(state, 3, 1, 1, 0), 2.0f);                  // the prompt stays
  // The prefill left the counter at 2 and one step adds 1.
  EXPECT_EQ(state.positions[5]->value(std::int64_t{0}), 3.0);
}

TEST_F(KVCacheStateTest, AMissingGeneratedOutputIsNamedExactly) {
  scripted::FlowLmScript script;
  script.withoutLastPosition = true;
  scripted::writeFlowLmStep(repoFolder(), script);
  // An empty state is enough here, since the failure concerns the model's outputs and not what the
  // cache holds.
  auto state = synth::emptyKVCacheState();
  EXPECT_EQ(failureOf([&] {
              synth::runFlowLMStep(synth::createNaNSequence(), synth::createBosEmbedding(std::vector<float>(32)), state,
                                   *model("flowlm_step"));
            }),
            "Processing failed: Missing flowlm_step position output: var_2553");
}

}  // namespace

}  // namespace kv_cache_state_tests
