/*
 * Checks the flow decoder loop, which starts from scaled random noise and moves a latent of 32
 * values along the velocity that a model returns at each step. The models are small scripted ones
 * written to disk by each test, so the resulting latent can be worked out by hand. The same seed
 * in a second generator gives the expected noise. The last tests cover outputs that are too short
 * and arrays with padding or another number type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Platform/ML/ModelWriter.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "tests/Tessaro/TTS/PocketTTS/SynthesisFixture.hpp"

namespace flow_decoding_tests {

namespace {

namespace synth = tessaro::PocketTtsSynthesizer;
namespace scripted = testing_support::pocket_tts::scripted;
using platform::ml::MLMultiArray;
using tessaro::SeededRNG;

// Lets a test write a decoder with chosen behaviour and load it as flow_decoder.
class FlowDecodingTest : public synthesis_fixture::SynthesisTest {
 protected:
  std::shared_ptr<platform::ml::MLModel> decoder(const scripted::FlowDecoderScript& script) {
    scripted::writeFlowDecoder(repoFolder(), script);
    return model("flow_decoder");
  }

  // What 32 draws of the generator give, scaled.
  static synth::Latent noise(SeededRNG rng, float scale) {
    // The generator comes in by value, so the caller's own one doesn't move and can still be
    // handed to flowDecode to draw the same 32 numbers.
    synth::Latent values;
    for (float& value : values) value = rng.gaussian() * scale;
    return values;
  }

  std::shared_ptr<MLMultiArray> transformerOut = MLMultiArray::fromFloats({1, 1024}, std::vector<float>(1024, 3.0f));
};

TEST_F(FlowDecodingTest, TemperatureZeroStartsAtTheOriginAndStillAdvancesTheGenerator) {
  SeededRNG rng(11);
  SeededRNG expectedAfter(11);
  noise(expectedAfter, 1.0f);
  // Moves the generator by the 32 draws that flowDecode must make even when temperature 0
  // multiplies them away. Otherwise the temperature would shift all later random numbers.
  for (int i = 0; i < 32; ++i) expectedAfter.gaussian();
  const auto latent = synth::flowDecode(*transformerOut, 8, 0.0f, *decoder({.velocity = 0.5f}), rng);
  for (float value : latent) EXPECT_EQ(value, 0.5f);  // eight steps of 0.5 x 0.125
  EXPECT_EQ(rng.s0, expectedAfter.s0);
  EXPECT_EQ(rng.s3, expectedAfter.s3);
}

TEST_F(FlowDecodingTest, ZeroStepsReturnTheScaledNoiseWithoutCallingTheModel) {
  writeRepository();
  SeededRNG rng(5);
  // The noise is scaled by the square root of the temperature: 0.25 gives 0.5.
  const auto expected = noise(rng, 0.5f);
  // A model with other inputs would fail if it were called.
  const auto latent = synth::flowDecode(*transformerOut, 0, 0.25f, *model("mimi_decoder_v2"), rng);
  EXPECT_EQ(latent, expected);
}

TEST_F(FlowDecodingTest, StepsRunFromZeroToOneInEqualTimes) {
  struct Case {
    std::int64_t steps;
    float s, t;  // what the latent's first two values sum to
  };
  writeRepository();
  const auto times = decoder({.stepTimes = true});
  // Step i of n runs from s = i/n to t = (i+1)/n. For 8 steps the s values add up to 3.5 and the t
  // values to 4.5, and times 0.125 that is 0.4375 and 0.5625. These fractions are exact in binary,
  // so the comparisons can be exact too.
  for (const Case& c : {Case{1, 0.0f, 1.0f}, Case{8, 0.4375f, 0.5625f}, Case{2, 0.25f, 0.75f}}) {
    SeededRNG rng(1);
    const auto latent = synth::flowDecode(*transformerOut, c.steps, 0.0f, *times, rng);
    EXPECT_EQ(latent[0], c.s) << c.steps;  // sum of s x dt
    EXPECT_EQ(latent[1], c.t) << c.steps;  // sum of t x dt
    EXPECT_EQ(latent[2], 0.0f);
  }
}

TEST_F(FlowDecodingTest, TheVelocityOutputMayBearAnyName) {
  for (const char* name : {"velocity", "aaa", "zz_anything"}) {
    SeededRNG rng(9);
    const auto expected = noise(rng, 1.0f);
    SeededRNG used(9);
    // A single step covers the whole time from 0 to 1, so the velocity of -2 is added to the noise
    // once and in full.
    const auto latent = synth::flowDecode(*transformerOut, 1, 1.0f, *decoder({.velocity = -2.0f, .outputName = name}), used);
    for (std::size_t j = 0; j < latent.size(); ++j) EXPECT_EQ(latent[j], -2.0f + expected[j]) << name;
  }
}

TEST_F(FlowDecodingTest, OutputsTooShortForTheDecoderAreRefusedByName) {
  SeededRNG rng(2);
  const auto shortOutput = MLMultiArray::fromFloats({1, 1000}, std::vector<float>(1000, 1.0f));
  EXPECT_EQ(failureOf([&] { synth::flowDecode(*shortOutput, 8, 0.7f, *decoder({}), rng); }),
            "Processing failed: flowlm_step transformer output \"input\" has 1000 values, fewer than the 1024 needed");

  // Declares the decoder's usual four inputs but returns only the first 16 values of the latent,
  // so the call itself works and the length of the output is what gets refused.
  platform::ml::ModelWriter writer;
  writer.input("transformer_out", platform::ml::MLMultiArrayDataType::float32, {1, 1024})
      .input("latent", platform::ml::MLMultiArrayDataType::float32, {1, 32})
      .input("s", platform::ml::MLMultiArrayDataType::float32, {1, 1})
      .input("t", platform::ml::MLMultiArrayDataType::float32, {1, 1})
      .op("slice", {"latent"}, {"v"}, {{"axis", 1}, {"start", 0}, {"end", 16}})
      .output("v", platform::ml::MLMultiArrayDataType::float32, {1, 16});
  writer.writeCompiled(repoFolder(), "short_decoder");
  const auto shortDecoder = model("short_decoder");
  EXPECT_EQ(failureOf([&] { synth::flowDecode(*transformerOut, 8, 0.7f, *shortDecoder, rng); }),
            "Processing failed: flow decoder velocity output \"v\" has 16 values, fewer than the 32 needed");
}

TEST_F(FlowDecodingTest, TheTransformerOutputIsReadThroughItsStridesAndType) {
  // Rows of 1024 padded to 1040: only the first 1024 values of the row count.
  std::vector<float> storage(1040, 7.0f);
  for (std::size_t i = 0; i < 1024; ++i) storage[i] = static_cast<float>(i);
  // The stride of 1040 covers the 1024 values and 16 of padding. The padding holds 7, so any of it
  // taken into the result would differ from the rising values.
  MLMultiArray padded(storage.data(), {1, 1024}, platform::ml::MLMultiArrayDataType::float32, {1040, 1});
  const auto flat = synth::reshapeToFlat(padded, 1024);
  EXPECT_EQ(flat->shape(), (platform::ml::Shape{1, 1024}));
  EXPECT_EQ(flat->value(std::int64_t{1023}), 1023.0);
  // Half-precision input has to be converted and not copied byte by byte; 0.5 is exact in both
  // types.
  auto half = MLMultiArray::make({1, 1024}, platform::ml::MLMultiArrayDataType::float16);
  half->setValue(std::int64_t{5}, 0.5);
  EXPECT_EQ(synth::reshapeToFlat(*half, 1024)->value(std::int64_t{5}), 0.5);
}

}  // namespace

}  // namespace flow_decoding_tests
