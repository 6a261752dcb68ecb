/*
 * Runs the scripted Mimi decoder on latents of 32 values and checks the 1920 samples of each frame
 * and the state carried to the next one. Tests load the initial state from the repository folder
 * and pass it to runMimiDecoder, which updates it in place. A run that must start from the
 * beginning therefore loads its own state.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "Tessaro/TTS/PocketTTS/Pipeline/MimiState.hpp"
#include "tests/Tessaro/TTS/PocketTTS/SynthesisFixture.hpp"

namespace mimi_decoder_tests {

namespace {

namespace synth = tessaro::PocketTtsSynthesizer;
namespace scripted = testing_support::pocket_tts::scripted;

class MimiDecoderTest : public synthesis_fixture::SynthesisTest {
 protected:
  MimiDecoderTest() { writeRepository(); }

  // Only the first value varies and the rest are 9, so a sample equal to `first` can only come
  // from element 0.
  std::vector<float> latent(float first) {
    std::vector<float> values(32, 9.0f);
    values[0] = first;
    return values;
  }
};

TEST_F(MimiDecoderTest, EachStepDecodesOneFrameAndCarriesTheMappedState) {
  auto state = synth::loadMimiInitialState(repoFolder());
  const auto extra = state.tensors.at("extra_state");
  const auto decoder = model("mimi_decoder_v2");
  // The same state goes through all three rounds, so the counter seen in the second half of the
  // samples runs 0, 1, 2 and ends at 3.
  for (int frame = 0; frame < 3; ++frame) {
    const auto samples = synth::runMimiDecoder(latent(0.5f + frame), state, *decoder);
    ASSERT_EQ(samples.size(), 1920u);
    EXPECT_EQ(samples[0], 0.5f + frame);
    EXPECT_EQ(samples[959], 0.5f + frame);
    EXPECT_EQ(samples[960], static_cast<float>(frame));  // the counter before this step
    EXPECT_EQ(samples[1919], static_cast<float>(frame));
  }
  EXPECT_EQ(state.tensors.at("attn0_offset")->value(std::int64_t{0}), 3.0);
  EXPECT_EQ(state.tensors.at("conv0_prev")->value(std::int64_t{0}), 0.25);
  EXPECT_EQ(state.tensors.at("extra_state"), extra);  // no mapping row names it: passed unchanged
  // The 26 mapped tensors and extra_state make 27, so the steps neither dropped an entry nor added
  // one under an output's name.
  EXPECT_EQ(state.tensors.size(), 27u);
}

TEST_F(MimiDecoderTest, SixteenBitAudioGivesTheSameSamples) {
  auto state32 = synth::loadMimiInitialState(repoFolder());
  const auto expected = synth::runMimiDecoder(latent(-0.75f), state32, *model("mimi_decoder_v2"));
  scripted::MimiDecoderScript halfAudio;
  halfAudio.float16Audio = true;
  // This overwrites the decoder in the repository, so the expected samples have to be computed
  // first.
  scripted::writeMimiDecoder(repoFolder(), halfAudio);
  auto state16 = synth::loadMimiInitialState(repoFolder());
  EXPECT_EQ(synth::runMimiDecoder(latent(-0.75f), state16, *model("mimi_decoder_v2")), expected);
}

TEST_F(MimiDecoderTest, AMissingStateOutputNamesItAndItsInput) {
  scripted::writeMimiDecoder(repoFolder(), {.leftOut = "var_262"});
  auto state = synth::loadMimiInitialState(repoFolder());
  EXPECT_EQ(failureOf([&] { synth::runMimiDecoder(latent(0.0f), state, *model("mimi_decoder_v2")); }),
            "Processing failed: Missing Mimi state output: var_262 (for attn0_cache)");
}

TEST_F(MimiDecoderTest, TheMappingHasTwentySixDistinctRows) {
  std::set<std::string> inputs, outputs;
  // A set drops repeats, so a name used in two rows would leave fewer than 26 entries.
  for (const auto& [input, output] : synth::mimiStateMapping) {
    inputs.insert(input);
    outputs.insert(output);
  }
  EXPECT_EQ(inputs.size(), 26u);
  EXPECT_EQ(outputs.size(), 26u);
  EXPECT_EQ(std::string(synth::mimiStateMapping[3].first), "attn0_end_offset");
  EXPECT_EQ(std::string(synth::mimiStateMapping[3].second), "new_end_offset_1");
}

}  // namespace

}  // namespace mimi_decoder_tests
