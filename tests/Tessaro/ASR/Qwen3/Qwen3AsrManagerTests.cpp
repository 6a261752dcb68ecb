#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3RoPE.hpp"
#include "tests/Tessaro/ASR/Qwen3/Qwen3TestSupport.hpp"
#include "tests/support/ErrorCapture.hpp"
#include "tests/support/RandomValues.hpp"

namespace qwen3_asr_manager_tests {

using platform::LogLevel;
using tessaro::Qwen3AsrConfig;
using tessaro::Qwen3AsrError;
using tessaro::Qwen3AsrManager;
using Language = tessaro::Qwen3AsrConfig::Language;
using testing_support::errorThrownBy;
using testing_support::Qwen3ModelBuilder;

namespace {

class Qwen3AsrManagerTest : public qwen3_test::ManagerTest {};

// Pieces for codes 60...69 (and the tokens they answer by default): "A" ... "J".
std::map<std::int64_t, std::string> letters() {
  std::map<std::int64_t, std::string> pieces;
  for (int code = 60; code < 70; ++code) pieces[code] = std::string(1, static_cast<char>('A' + code - 60));
  return pieces;
}

std::string failureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace

TEST(Qwen3PromptTest, LayoutAndLengths) {
  EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(13, std::nullopt).size(), 28u);
  EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(13, Language::english).size(), 36u);
  EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(13, Language::cantonese).size(), 37u);
  EXPECT_THAT(Qwen3AsrManager::buildPromptTokens(2, std::nullopt),
              testing::ElementsAre(151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669, 151676, 151676, 151670, 151645,
                                   198, 151644, 77091, 198));
  EXPECT_THAT(Qwen3AsrManager::buildPromptTokens(0, Language::english),
              testing::ElementsAre(151644, 8948, 198, 3246, 56541, 279, 7461, 311, 6364, 1467, 13, 151645, 198, 151644, 872,
                                   198, 151669, 151670, 151645, 198, 151644, 77091, 198));
}

TEST(Qwen3DetokeniserTest, ByteLevelPiecesDecodeLeniently) {
  const auto& table = Qwen3AsrManager::bpeUnicodeToByte();
  EXPECT_EQ(table.size(), 256u);
  EXPECT_EQ(table.at(0x120), 32);   // "Ġ" is the space
  EXPECT_EQ(table.at(0x10A), 10);   // "Ċ" is the line feed
  EXPECT_EQ(table.at(0x100), 0);
  EXPECT_EQ(table.at(0x143), 173);  // the last of the 68 moved bytes
  EXPECT_EQ(table.at('A'), 'A');
  EXPECT_EQ(table.count(0xAD), 0u);  // 173 is not written as itself

  const tessaro::Qwen3AsrModels::Vocabulary vocabulary = {
      {1, "Hello"}, {2, "\u0120world"}, {3, "\u00C3"}, {4, "\u00A9"}, {5, "\u010A"}, {6, "\u00FF"}, {151704, "<asr_text>"}};
  struct Case {
    std::vector<std::int32_t> ids;
    std::string text;
  };
  const Case cases[] = {
      {{1, 2}, "Hello world"},
      {{1, 2, 3, 4}, "Hello world\u00E9"},
      // A character cut at the end is dropped; the rest, its space included, stays.
      {{1, 2, 3}, "Hello world"},
      // Other malformed bytes become U+FFFD.
      {{1, 6, 2}, "Hello\uFFFD world"},
      // Only what follows the first separator counts; unknown ids are skipped; trimmed.
      {{2, 151704, 5, 1, 99, 151704, 2, 5}, "Hello<asr_text> world"},
      {{151704}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Qwen3AsrManager::decodeTokens(c.ids, vocabulary), c.text);
  EXPECT_EQ(Qwen3AsrManager::decodeUtf8Leniently("ab\xF0\x9F\x98"), "ab");
  EXPECT_EQ(Qwen3AsrManager::decodeUtf8Leniently("ab\xF0\x9F\x98\x80"), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(Qwen3AsrManager::decodeUtf8Leniently("\x80\x80\x80"), "\uFFFD\uFFFD\uFFFD");
}

TEST_F(Qwen3AsrManagerTest, SplicedFramesSpellTheTranscriptInOrder) {
  // One second: 100 mel frames, one full window, 13 frames; each frame's tone names a letter.
  const std::vector<std::int64_t> codes = {67, 64, 71, 71, 65, 62, 60, 61, 69, 63, 66, 68, 60};
  auto pieces = letters();
  pieces[71] = "L";
  load(Qwen3ModelBuilder().vocabulary(pieces));
  EXPECT_EQ(manager.transcribe(Qwen3ModelBuilder::audioFor(codes, 16000), std::nullopt, 512), "HELLFCABJDGIA");
  EXPECT_EQ(timing("prompt"), "28");
  EXPECT_EQ(timing("decoded"), "13");
  EXPECT_EQ(manager.transcribe(Qwen3ModelBuilder::audioFor(codes, 16000), Language::english, 512), "HELLFCABJDGIA");
  EXPECT_EQ(timing("prompt"), "36");
  // From a ready spectrogram of 101 frames: windows of 100 and 1 give 14 frames. The last one's
  // key frame (102) lies in the zero padding: code 0, a token without a piece.
  std::vector<std::int64_t> fourteen = codes;
  fourteen.push_back(69);
  EXPECT_EQ(manager.transcribe(Qwen3ModelBuilder::melFor(fourteen, 101), std::optional<std::string>("EN"), 512),
            "HELLFCABJDGIA");
  EXPECT_EQ(timing("prompt"), "37");
  EXPECT_EQ(timing("decoded"), "14");
  EXPECT_EQ(manager.transcribe(Qwen3ModelBuilder::melFor(fourteen, 103), std::optional<std::string>("EN"), 512),
            "HELLFCABJDGIAJ");
  EXPECT_EQ(timing("prompt"), "37");
  for (const auto& entry : log.entries()) {
    if (entry.category != "Qwen3AsrModels") {
      EXPECT_EQ(entry.category, "Qwen3AsrManager");
    }
    EXPECT_EQ(entry.subsystem, "Tessaro");
  }
  EXPECT_TRUE(log.contains(LogLevel::info, "Qwen3-ASR models (2-model pipeline) loaded successfully"));
  EXPECT_THAT(log.messagesContaining("Timing: ").back(),
              testing::MatchesRegex("Timing: audio=[0-9.]+s embed=[0-9.]+s gen=[0-9.]+s total=[0-9.]+s prompt=37 decoded=14"));
  EXPECT_THAT(log.messagesContaining("Prefill: ").back(), testing::MatchesRegex("Prefill: [0-9]+\\.[0-9]{3}s for 37 tokens"));
  EXPECT_THAT(log.messagesContaining("Decode: ").back(),
              testing::MatchesRegex("Decode: [0-9]+\\.[0-9]{3}s for 14 tokens \\([0-9]+\\.[0-9]ms/tok\\)"));
}

TEST_F(Qwen3AsrManagerTest, TheCacheBoundsThePromptAndTheBudget) {
  load(Qwen3ModelBuilder().vocabulary({{0, "a"}}));
  // 37 s with English: 3700 frames, 481 placeholders, a 504-token prompt, 8 tokens at most.
  EXPECT_EQ(manager.transcribe(std::vector<float>(592000, 0.0f), Language::english, 512), "aaaaaaaa");
  EXPECT_EQ(timing("prompt"), "504");
  EXPECT_EQ(timing("decoded"), "8");
  // 37.6 s: 489 placeholders, 512 tokens, no room left.
  EXPECT_EQ(failureText([&] { manager.transcribe(std::vector<float>(601600, 0.0f), Language::english, 512); }),
            "Generation failed: Prompt length 512 exceeds cache capacity 512");
}

TEST_F(Qwen3AsrManagerTest, TheTokenBudgetCountsThePrefillsToken) {
  load(Qwen3ModelBuilder().vocabulary(letters()));
  const auto audio = Qwen3ModelBuilder::audioFor({60, 61, 62, 63}, 16000);
  EXPECT_EQ(manager.transcribe(audio, std::nullopt, 1), "A");
  EXPECT_EQ(timing("decoded"), "1");
  EXPECT_THAT(log.messagesContaining("Decode: ").back(), testing::HasSubstr("for 1 tokens"));
  EXPECT_EQ(manager.transcribe(audio, std::nullopt, 3), "ABC");

  log.clear();
  const auto error = errorThrownBy<Qwen3AsrError>([&] { manager.transcribe(audio, std::nullopt, 0); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "Generation failed: maxNewTokens must be at least 1");
  EXPECT_TRUE(log.messagesContaining("Prefill").empty());  // no model ran
}

TEST_F(Qwen3AsrManagerTest, AnEndTokenAtPrefillGivesNothingAndRunsTheDecoderOnce) {
  load(Qwen3ModelBuilder().vocabulary(letters()).script(60, 151643));
  EXPECT_EQ(manager.transcribe(Qwen3ModelBuilder::audioFor({60, 61}, 16000), std::nullopt, 512), "");
  EXPECT_EQ(log.messagesContaining("Prefill: ").size(), 1u);
  EXPECT_TRUE(log.messagesContaining("Decode: ").empty());
  EXPECT_EQ(timing("decoded"), "0");
  // No audio frames at all: the first read is the audio end, which answers an end token.
  EXPECT_EQ(manager.transcribe(std::vector<std::vector<float>>{}, std::nullopt, 512), "");
  EXPECT_EQ(timing("prompt"), "15");
}

TEST_F(Qwen3AsrManagerTest, OnlyTextAfterTheFirstSeparatorAndACutCharacterKeepsTheRest) {
  auto pieces = letters();
  pieces[70] = "\u0120w\u00C3";  // " w" and the first byte of "é"
  pieces[71] = "\u00A9";         // its second byte
  load(Qwen3ModelBuilder().vocabulary(pieces).script(62, Qwen3AsrConfig::asrTextTokenId).script(72, 70).script(73, 71));
  EXPECT_EQ(manager.transcribe(Qwen3ModelBuilder::audioFor({60, 61, 62, 63, 64, 62, 65}, 16000), std::nullopt, 512), "DEF");
  EXPECT_EQ(manager.transcribe(Qwen3ModelBuilder::audioFor({60, 72, 73, 61}, 16000), std::nullopt, 512), "A w\u00E9B");
  // The budget cuts "é" in two: the cut byte goes, the rest (its space too) stays.
  EXPECT_EQ(manager.transcribe(Qwen3ModelBuilder::audioFor({60, 72, 73, 61}, 16000), std::nullopt, 2), "A w");
}

TEST_F(Qwen3AsrManagerTest, AnUnknownLanguageIsLoggedAndDropsTheTaskPrompt) {
  load(Qwen3ModelBuilder().vocabulary(letters()));
  const auto audio = Qwen3ModelBuilder::audioFor({60}, 16000);
  EXPECT_EQ(manager.transcribe(audio, std::optional<std::string>("Klingon"), 512), "A");
  EXPECT_TRUE(log.contains(LogLevel::error, "Unknown language 'Klingon', using automatic detection"));
  EXPECT_EQ(timing("prompt"), "28");
  EXPECT_EQ(manager.transcribe(audio, std::optional<std::string>("english"), 512), "A");
  EXPECT_EQ(timing("prompt"), "36");
}

TEST_F(Qwen3AsrManagerTest, FailuresNameWhatWentWrong) {
  EXPECT_EQ(failureText([&] { manager.transcribe(std::vector<float>(16000), std::nullopt, 5); }),
            "Generation failed: Models not loaded");
  EXPECT_EQ(failureText([&] { manager.transcribe(std::vector<float>(159), std::nullopt, 5); }),
            "Generation failed: Audio too short to extract mel spectrogram");

  struct Case {
    Qwen3ModelBuilder::Variations variations;
    const char* text;
  };
  const Case cases[] = {
      {{.withoutAudioFeatures = true}, "Audio encoder failed: No audio_features output"},
      {{.encoderFrames = 12}, "Audio encoder failed: audio_features holds 12288 values, fewer than the 13312 of 13 frames"},
      {{.withoutLogits = true}, "Decoder failed: Missing logits from stateful decoder"},
      {{.logitCount = 1000}, "Decoder failed: logits holds 1000 values, fewer than 151936"},
  };
  for (const Case& c : cases) {
    testing_support::TemporaryFolder broken;
    Qwen3ModelBuilder().vary(c.variations).writeModelSet(broken.path());
    manager.loadModels(broken.path(), platform::ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(failureText([&] { manager.transcribe(std::vector<float>(16000), std::nullopt, 5); }), c.text);
  }
  // A failed load keeps the set that was there.
  testing_support::TemporaryFolder empty;
  EXPECT_THROW(manager.loadModels(empty.path(), platform::ml::MLComputeUnits::cpuOnly), Qwen3AsrError);
  EXPECT_TRUE(manager.isLoaded());
}

TEST_F(Qwen3AsrManagerTest, OffArm64TheLookupsErrorEndsTheTranscription) {
  Qwen3AsrManager elsewhere(qwen3_test::processor("x86_64"));
  Qwen3ModelBuilder().writeModelSet(folder.path());
  elsewhere.loadModels(folder.path(), platform::ml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(failureText([&] { elsewhere.transcribe(std::vector<float>(16000), std::nullopt, 5); }),
            "Qwen3-ASR requires Apple Silicon (arm64)");
  EXPECT_THROW(elsewhere.transcribe(std::vector<float>(16000), std::nullopt, 5), tessaro::ASRError);
}

// The scripted decoder itself: a wrong position or mask shows as a wrong token, so the manager's
// tests above would fail on either.
TEST(Qwen3ScriptedDecoderTest, WrongRotaryRowsOrMaskAnswerTheirCheckTokens) {
  testing_support::TemporaryFolder folder;
  const auto path = Qwen3ModelBuilder().decoderWriter().writeCompiled(folder.path(), "Decoder");
  const auto decoder = platform::ml::MLModel::load(path);
  const tessaro::Qwen3RoPE rope;
  auto run = [&](std::int64_t ropeStart, bool causal) {
    const std::int64_t length = 4;
    auto state = decoder->makeState();
    auto [cosines, sines] = rope.computeRange(ropeStart, length);
    std::vector<float> mask(16, 0.0f);
    if (causal) {
      for (int q = 0; q < 4; ++q) {
        for (int k = q + 1; k < 4; ++k) mask[q * 4 + k] = -1e9f;
      }
    }
    const platform::ml::MLDictionaryFeatureProvider inputs(
        {{"hidden_states", platform::ml::MLMultiArray::fromFloats({1, length, 1024}, std::vector<float>(4096, 0.0f))},
         {"position_cos", platform::ml::MLMultiArray::fromFloats({1, length, 128}, cosines)},
         {"position_sin", platform::ml::MLMultiArray::fromFloats({1, length, 128}, sines)},
         {"attention_mask", platform::ml::MLMultiArray::fromFloats({1, 1, length, length}, mask)}});
    const auto logits = decoder->prediction(inputs, *state)->featureValue("logits")->multiArrayValue()->floats();
    return std::max_element(logits.begin(), logits.end()) - logits.begin();
  };
  EXPECT_EQ(run(0, true), 0);  // all-zero rows read code 0, which answers token 0
  EXPECT_EQ(run(1, true), Qwen3ModelBuilder::wrongPositionToken);
  EXPECT_EQ(run(0, false), Qwen3ModelBuilder::wrongMaskToken);
}

// The argmax written out: the first place of the largest value NaN aside, 0 when all are NaN.
std::int64_t straightArgmax(const std::vector<float>& values) {
  std::int64_t best = -1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;
    if (best < 0 || values[i] > values[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(i);
  }
  return std::max<std::int64_t>(best, 0);
}

// Every width this processor runs, narrowest first (the portable one always).
std::vector<std::pair<int, Qwen3AsrManager::ArgmaxKernel>> argmaxWidths() {
  std::vector<std::pair<int, Qwen3AsrManager::ArgmaxKernel>> widths;
  for (const int lanes : {4, 8, 16}) {
    if (const auto kernel = Qwen3AsrManager::argmaxWithLanes(lanes)) widths.emplace_back(lanes, kernel);
  }
  return widths;
}

// Every width gives the same answer by design, so which one argmax runs shows only in its
// kernel: the widest width's, a function of its own at each width.
TEST(Qwen3ArgmaxTest, EveryWidthUpToTheWidestRunsAndArgmaxRunsTheWidest) {
  const auto widths = argmaxWidths();
  ASSERT_FALSE(widths.empty());
  EXPECT_EQ(widths.front().first, 4);
  EXPECT_EQ(Qwen3AsrManager::argmaxWithLanes(32), nullptr);
  for (std::size_t i = 1; i < widths.size(); ++i) EXPECT_NE(widths[i - 1].second, widths[i].second);
  EXPECT_EQ(Qwen3AsrManager::argmaxKernel(), widths.back().second) << "argmax runs another width than the widest, "
                                                                   << widths.back().first << " lanes";
  std::vector<float> values = testing_support::uniformRandomValues(5000, 1.0f, 3);
  values[4321] = 2.0f;
  EXPECT_EQ(Qwen3AsrManager::argmax(values.data(), 5000), 4321);
}

// At every width, over lengths that end inside a block of lanes, at a block's end and past it
// (blocks of 1024 values, each read four vectors at a time): values set on a background at
// every kind of place, against the argmax written out. Arrays are exactly the length, so under
// AddressSanitizer a read past the end fails.
TEST(Qwen3ArgmaxTest, TheLargestWinsAndTiesGoToTheLowestIndexAtEveryWidth) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    float background;
    std::vector<std::pair<std::int64_t, float>> set;  // places past the length are left out
    std::int64_t expected;                            // at the full length
  };
  const Case cases[] = {
      {-3.0f, {}, 0},                                          // all equal
      {-3.0f, {{151935, 1.0f}}, 151935},                       // in the tail past the last full block
      {-3.0f, {{17, 2.0f}, {33, 2.0f}}, 17},                   // a tie in one lane
      {-3.0f, {{40, 2.0f}, {21, 2.0f}}, 21},                   // a tie across lanes: the lower index
      {-3.0f, {{151930, 5.0f}, {5, 5.0f}}, 5},                 // the tail does not take a tie
      {-3.0f, {{1023, 4.0f}, {1024, 4.0f}}, 1023},             // a tie across blocks
      {-3.0f, {{3, -1.0f}, {100000, 7.5f}, {100001, 7.49f}}, 100000},
      {0.5f, {{3, nan}, {30, 0.75f}}, 30},                     // NaN never wins
      {nan, {}, 0},                                            // all NaN
      {nan, {{70, -infinity}, {9, -infinity}}, 9},             // nothing but NaN and -infinity
      {-infinity, {}, 0},
      {-infinity, {{2047, infinity}, {1030, infinity}}, 1030},
  };
  const std::int64_t lengths[] = {1, 3, 4, 15, 16, 17, 63, 64, 65, 1023, 1024, 1025, 2055, 151936};
  for (const auto& [lanes, kernel] : argmaxWidths()) {
    for (const Case& c : cases) {
      for (const std::int64_t length : lengths) {
        std::vector<float> values(static_cast<std::size_t>(length), c.background);
        for (const auto& [index, value] : c.set) {
          if (index < length) values[static_cast<std::size_t>(index)] = value;
        }
        SCOPED_TRACE(testing::Message() << lanes << " lanes, background " << c.background << ", length " << length);
        EXPECT_EQ(kernel(values.data(), length), straightArgmax(values));
        if (length == 151936) {
          EXPECT_EQ(kernel(values.data(), length), c.expected);
        }
      }
    }
  }
}

// Values with many ties (whole numbers from a small range) at every width and length.
TEST(Qwen3ArgmaxTest, RandomValuesWithTiesMatchTheArgmaxWrittenOut) {
  for (const auto& [lanes, kernel] : argmaxWidths()) {
    for (const std::int64_t length : {5, 31, 64, 129, 1000, 1024, 3071, 4097}) {
      auto values = testing_support::uniformRandomValues(static_cast<std::size_t>(length), 20.0f,
                                                         static_cast<unsigned>(length));
      for (float& value : values) value = std::round(value);
      SCOPED_TRACE(testing::Message() << lanes << " lanes, length " << length);
      EXPECT_EQ(kernel(values.data(), length), straightArgmax(values));
    }
  }
}

TEST_F(Qwen3AsrManagerTest, MissingMelRowsAndValuesReadAsZeros) {
  load(Qwen3ModelBuilder().vocabulary(letters()).script(80, 62).script(5, 61));
  // 80 rows of silence (-1.5): the first missing row, band 80, reads 0 and is the loudest.
  auto mel = Qwen3ModelBuilder::melFor({}, 100);
  mel.resize(80);
  EXPECT_EQ(manager.transcribe(mel, std::nullopt, 1), "C");
  // A row of one value reads 0 past its end: band 5 is now the first loudest.
  mel[5].resize(1);
  EXPECT_EQ(manager.transcribe(mel, std::nullopt, 1), "B");
  EXPECT_EQ(timing("prompt"), "28");
}

}  // namespace qwen3_asr_manager_tests
