#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "Tessaro/Shared/AudioWAV.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/TextChunking.hpp"
#include "tests/Tessaro/TTS/PocketTTS/SynthesisFixture.hpp"
#include "tests/support/PocketTtsFixtures.hpp"

namespace pocket_tts_synthesizer_tests {

namespace {

namespace fs = std::filesystem;
namespace synth = tessaro::PocketTtsSynthesizer;
namespace scripted = testing_support::pocket_tts::scripted;

// At least five words: one frame after end of speech, then two more.
const std::string longChunk = "hello world, the world is a hello.";
// Fewer than five words: three frames after end of speech, then two more; (2 + 2) x 12.5 frames.
const std::string shortChunk = "hello world.";
// Speech ends at the first frame: five frames of a short chunk.
const scripted::FlowLmScript endingAtOnce{.logitByPosition = scripted::logitsFrom(0)};

class PocketTtsSynthesizerTest : public synthesis_fixture::SynthesisTest {
 protected:
  // Writes the repository with `flowLm`'s logits, loads the store.
  void load(const scripted::FlowLmScript& flowLm = {}, const scripted::FlowDecoderScript& flowDecoder = {}) {
    writeRepository(flowLm, flowDecoder);
    store->loadIfNeeded();
  }

  // Loads with an end-of-speech logit at step `step` of `chunk` (and after it) when synthesized
  // with the short voice.
  void loadEndingAt(const std::string& chunk, std::int64_t step) {
    writeRepository();
    store->loadIfNeeded();
    scripted::writeFlowLmStep(repoFolder(), {.logitByPosition = scripted::logitsFrom(shortPrefillOf(chunk) + step)});
    reloadStore();
  }

  std::int64_t shortPrefillOf(const std::string& chunk) { return prefillOf(chunk, shortVoice.promptLength); }
};

TEST_F(PocketTtsSynthesizerTest, WithoutABoundStoreItFailsBeforeLoggingAnything) {
  EXPECT_EQ(failureOf([] { synth::synthesize("hello", "alba", 0.7f, 1, false); }),
            "Processing failed: PocketTtsSynthesizer requires a model store context.");
  EXPECT_EQ(synthesizerLines(""), 0u);
  // A binding ends with its operation, also when the operation throws.
  EXPECT_THROW(synth::withModelStore(*store, []() -> int { throw std::runtime_error("inner"); }), std::runtime_error);
  EXPECT_EQ(failureOf([] { synth::currentModelStore(); }),
            "Processing failed: PocketTtsSynthesizer requires a model store context.");
}

TEST_F(PocketTtsSynthesizerTest, AStoreWithoutConstantsFailsFirst) {
  EXPECT_EQ(failureOf([&] { synthesize("hello"); }), "Model PocketTTS constants not loaded not found");
  EXPECT_EQ(synthesizerLines("PocketTTS synthesizing: 'hello'"), 1u);
}

TEST_F(PocketTtsSynthesizerTest, EndOfSpeechEndsAChunkAfterItsExtraFrames) {
  struct Case {
    std::string chunk;
    std::int64_t eos;
    std::int64_t frames;
  };
  for (const Case& c : {Case{longChunk, 6, 9}, Case{shortChunk, 10, 15}, Case{shortChunk, 47, 50}}) {
    loadEndingAt(c.chunk, c.eos);
    log.clear();
    const auto result = synthesizeWithShortVoice(c.chunk);
    EXPECT_EQ(result.frameCount, c.frames) << c.chunk << " " << c.eos;
    EXPECT_EQ(result.eosStep, c.eos);
    EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(c.frames * 1920));
    EXPECT_EQ(synthesizerLines("Chunk 1 EOS at step " + std::to_string(c.eos)), 1u);
  }
}

TEST_F(PocketTtsSynthesizerTest, LogitsAtOrBelowTheThresholdOrNaNNeverEndSpeech) {
  // Each step meets one of the three in turn, so any one of them ending speech would cut the
  // chunk within its first three frames.
  const std::vector<float> neverEnding = {-4.0f, std::numeric_limits<float>::quiet_NaN(), -100.0f};
  std::vector<float> logits(scripted::cachePositions);
  for (std::size_t p = 0; p < logits.size(); ++p) logits[p] = neverEnding[p % neverEnding.size()];
  load({.logitByPosition = logits});
  const auto result = synthesizeWithShortVoice(shortChunk);
  EXPECT_EQ(result.frameCount, 50);  // maxFrames of a two-word chunk
  EXPECT_FALSE(result.eosStep.has_value());
}

TEST_F(PocketTtsSynthesizerTest, ADetectionStaysWhenTheLogitFallsBackBelow) {
  writeRepository();
  store->loadIfNeeded();
  auto logits = scripted::logitsFrom(scripted::cachePositions);
  logits[static_cast<std::size_t>(shortPrefillOf(longChunk) + 12)] = -3.0f;
  scripted::writeFlowLmStep(repoFolder(), {.logitByPosition = logits});
  reloadStore();
  const auto result = synthesizeWithShortVoice(longChunk);
  EXPECT_EQ(result.eosStep, 12);
  EXPECT_EQ(result.frameCount, 15);
}

TEST_F(PocketTtsSynthesizerTest, TheFirstSequenceIsNaNAndLaterOnesCarryThePreviousLatent) {
  // The logit is the sequence's first value: NaN at step 0, then the latent, 0.5 (> -4).
  load({.logit = scripted::FlowLmScript::Logit::sequence});
  const auto result = synthesizeWithShortVoice(longChunk);
  EXPECT_EQ(result.eosStep, 1);
  EXPECT_EQ(result.frameCount, 4);
  EXPECT_EQ(result.samples[0], 0.5f);  // latent[0] of a temperature-0 frame
}

TEST_F(PocketTtsSynthesizerTest, ChunksFollowEachOtherWithoutGapsAndReportTheLastDetection) {
  std::string text;
  for (int i = 0; i < 3; ++i) text += "the cat sat on the mat with a hat. ";
  load();
  const auto chunks = synth::chunkText(text, store->constants()->tokenizer, 50);
  ASSERT_GE(chunks.size(), 2u);
  std::vector<std::int64_t> prefills;
  for (const auto& chunk : chunks) prefills.push_back(shortPrefillOf(chunk));
  const std::int64_t position = *std::max_element(prefills.begin(), prefills.end()) + 5;
  scripted::writeFlowLmStep(repoFolder(), {.logitByPosition = scripted::logitsFrom(position)});
  reloadStore();

  const auto result = synthesizeWithShortVoice(text);
  std::int64_t frames = 0;
  for (const auto prefill : prefills) frames += position - prefill + 3;  // long chunks
  EXPECT_EQ(result.frameCount, frames);
  EXPECT_EQ(result.eosStep, position - prefills.back());
  ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(frames * 1920));
  // The decoder's counter runs on across chunk boundaries: one Mimi state per request.
  for (std::int64_t f = 0; f < frames; ++f) EXPECT_EQ(result.samples[static_cast<std::size_t>(f * 1920 + 960)], f);
  EXPECT_EQ(synthesizerLines("Split into " + std::to_string(chunks.size()) + " chunk(s)"), 1u);
}

TEST_F(PocketTtsSynthesizerTest, TheSameSeedGivesTheSameSamplesAndAnotherSeedOthers) {
  load(endingAtOnce);
  const auto first = synthesizeWithShortVoice(shortChunk, 7, 0.7f);
  const auto again = synthesizeWithShortVoice(shortChunk, 7, 0.7f);
  const auto other = synthesizeWithShortVoice(shortChunk, 8, 0.7f);
  EXPECT_EQ(first.samples, again.samples);
  EXPECT_EQ(first.audio, again.audio);
  EXPECT_NE(first.samples, other.samples);
  EXPECT_EQ(first.audio, tessaro::AudioWAV::data(first.samples, 24000));
}

TEST_F(PocketTtsSynthesizerTest, DeEssingFiltersTheSamplesWithoutChangingTheirCount) {
  load(endingAtOnce);
  const auto plain = synthesizeWithShortVoice(shortChunk, 3, 0.7f, false);
  const auto filtered = synthesizeWithShortVoice(shortChunk, 3, 0.7f, true);
  ASSERT_EQ(filtered.samples.size(), plain.samples.size());
  EXPECT_NE(filtered.samples, plain.samples);
  EXPECT_EQ(filtered.audio, tessaro::AudioWAV::data(filtered.samples, 24000));
}

TEST_F(PocketTtsSynthesizerTest, AnEmptyTextIsOneShortChunkOfAtMostTwentyFiveFrames) {
  load();
  const auto result = synthesizeWithShortVoice("");
  EXPECT_EQ(result.frameCount, 25);
  EXPECT_EQ(synthesizerLines("Chunk 1/1: '" + synth::normalizeText("").text + "'"), 1u);
  EXPECT_EQ(synth::normalizeText("").text.substr(0, 8), "        ");
}

TEST_F(PocketTtsSynthesizerTest, TokenIdsOutsideTheTableAreClampedWithAWarning) {
  tessaro::PocketTtsConstantsBundle bundle{std::vector<float>(32), std::vector<float>(4001 * 1024),
                                           tessaro::SentencePieceTokenizer(testing_support::smallSentencePieceModel())};
  for (std::size_t i = 0; i < bundle.textEmbedTable.size(); ++i) bundle.textEmbedTable[i] = static_cast<float>(i / 1024);
  const std::vector<std::int64_t> ids = {4001, -3, 17, 4000};
  const auto embeddings = synth::embedTokens(ids, bundle);
  ASSERT_EQ(embeddings.size(), 4u);
  EXPECT_EQ(embeddings[0], std::vector<float>(1024, 4000.0f));
  EXPECT_EQ(embeddings[1], std::vector<float>(1024, 0.0f));
  EXPECT_EQ(embeddings[2], std::vector<float>(1024, 17.0f));
  EXPECT_EQ(embeddings[3], std::vector<float>(1024, 4000.0f));
  EXPECT_EQ(log.messagesContaining("out of range [0, 4001), clamping"),
            (std::vector<std::string>{"Token ID 4001 out of range [0, 4001), clamping",
                                      "Token ID -3 out of range [0, 4001), clamping"}));
}

TEST_F(PocketTtsSynthesizerTest, TheVoiceDataTwinNeedsNoVoiceFile) {
  load();
  fs::remove(repoFolder() / "constants_bin" / "alba_audio_prompt.bin");
  tessaro::PocketTtsVoiceData voice{std::vector<float>(3 * 1024, 0.1f), 3};
  const auto result = synth::withModelStore(*store, [&] { return synth::synthesize(shortChunk, voice, 0.0f, 1, false); });
  EXPECT_EQ(result.frameCount, 50);
  EXPECT_EQ(synthesizerLines("PocketTTS synthesizing with custom voice: 'hello world.'"), 1u);
  EXPECT_ANY_THROW(synthesize(shortChunk));  // the named twin does need it
}

TEST_F(PocketTtsSynthesizerTest, AChunkStopsWhenTheKeyValueCacheIsFull) {
  load();
  // 21 one-token words: a long chunk with far more frames allowed than the cache has room for
  // after a 250-frame cloned voice.
  std::string text;
  for (int i = 0; i < 10; ++i) text += "the world ";
  text += "hello.";
  const auto chunks = synth::chunkText(text, store->constants()->tokenizer, 50);
  ASSERT_EQ(chunks.size(), 1u);
  const std::int64_t prefill = prefillOf(text, 250);
  ASSERT_LT(512 - prefill, synth::estimateMaxFrames(text));

  tessaro::PocketTtsVoiceData cloned{std::vector<float>(250 * 1024, 0.2f), 250};
  const auto result = synth::withModelStore(*store, [&] { return synth::synthesize(text, cloned, 0.0f, 1, false); });
  EXPECT_EQ(result.frameCount, 512 - prefill);
  EXPECT_EQ(log.messagesContaining("key-value cache's 512 positions are full").size(), 1u);

  // A voice that leaves no position for a frame fails before any prediction.
  log.clear();
  const std::int64_t frames = 512 - (prefill - 250);
  tessaro::PocketTtsVoiceData huge{std::vector<float>(static_cast<std::size_t>(frames) * 1024, 0.2f), frames};
  EXPECT_THAT(failureOf([&] { synth::withModelStore(*store, [&] { return synth::synthesize(text, huge, 0.0f, 1, false); }); }),
              testing::HasSubstr("leaving none of the 512 for audio"));
  EXPECT_TRUE(log.messagesContaining("KV cache prefilled").empty());
}

TEST_F(PocketTtsSynthesizerTest, ConcurrentSeededSynthesesEqualSequentialOnes) {
  // Speech ends at the first frame, so each synthesis is mostly the built-in voice's pre-fill,
  // which the concurrent requests look up in the shared store.
  load(endingAtOnce);
  const std::vector<std::uint64_t> seeds = {21, 22};
  std::vector<synth::SynthesisResult> sequential;
  for (const auto seed : seeds) sequential.push_back(synthesize(shortChunk, seed, 0.7f));
  ASSERT_EQ(sequential[0].frameCount, 5);
  ASSERT_NE(sequential[0].samples, sequential[1].samples);
  std::vector<synth::SynthesisResult> concurrent(seeds.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      threads.emplace_back([&, i] { concurrent[i] = synthesize(shortChunk, seeds[i], 0.7f); });
    }
  }
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    EXPECT_EQ(concurrent[i].samples, sequential[i].samples);
    EXPECT_EQ(concurrent[i].frameCount, sequential[i].frameCount);
  }
}

}  // namespace

}  // namespace pocket_tts_synthesizer_tests
