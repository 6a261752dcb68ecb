/*
 * Runs voice cloning from input to stored voice: samples or an audio file go through a scripted
 * encoder model, come back as frames of 1024 values, and can be saved and loaded again as raw
 * floats. The encoder model is written into a per-test temporary folder before it is loaded from
 * there. Results are checked on the returned voice, the error text and the captured log, so
 * rewording a message breaks tests here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "tests/Tessaro/TTS/PocketTTS/SynthesisFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/PocketTtsFixtures.hpp"

namespace pocket_tts_voice_cloner_tests {

namespace {

namespace fs = std::filesystem;
namespace scripted = testing_support::pocket_tts::scripted;
namespace fixtures = testing_support::pocket_tts;
using tessaro::PocketTtsVoiceCloner;
using tessaro::PocketTtsVoiceData;

class PocketTtsVoiceClonerTest : public synthesis_fixture::SynthesisTest {
 protected:
  // Writing and loading stay in one call because all scripts share the path mimi_encoder.mlmodelc:
  // a later call replaces the earlier model on disk.
  std::shared_ptr<platform::ml::MLModel> encoder(const scripted::MimiEncoderScript& script = {}) {
    scripted::writeMimiEncoder(folder.path(), script);
    return platform::ml::MLModel::load(folder.path() / "mimi_encoder.mlmodelc");
  }

  std::size_t clonerLines(const std::string& text) const {
    std::size_t count = 0;
    // Each comparison adds 0 or 1. The whole message must match, unlike synthesizerLines in the
    // base class, which accepts a part of it.
    for (const auto& entry : log.entries()) count += entry.category == "PocketTtsVoiceCloner" && entry.message == text;
    return count;
  }

  testing_support::TemporaryFolder folder;
};

TEST_F(PocketTtsVoiceClonerTest, OneSecondIsZeroExtendedToWholeFramesOfMeans) {
  const auto voice = PocketTtsVoiceCloner::cloneVoice(std::vector<float>(24000, 0.5f), *encoder());
  // 24000 samples fill 12.5 frames of 1920, so the input grows to 13 * 1920 = 24960 samples, while
  // the logged duration is still that of the clip.
  EXPECT_EQ(clonerLines("Encoding 24960 samples (1.0s)"), 1u);
  EXPECT_EQ(clonerLines("Encoded to 13 frames, using 13"), 1u);
  ASSERT_EQ(voice.promptLength, 13);
  ASSERT_EQ(voice.audioPrompt.size(), 13u * 1024);
  EXPECT_EQ(voice.audioPrompt[0], 0.5f);
  // The last frame holds 24000 - 12 * 1920 = 960 samples of 0.5 and 960 zeros, which gives a mean
  // of 0.25.
  EXPECT_EQ(voice.audioPrompt[12 * 1024 + 1023], 0.25f);  // half of the last frame is padding
}

TEST_F(PocketTtsVoiceClonerTest, ClipsOutsideOneToThirtySecondsAreRefused) {
  const auto model = encoder();
  // 23999 samples last 0.99996 s, which prints as 1.0s. The limit therefore applies to the
  // unrounded length, and the message alone can't show why the clip was refused.
  EXPECT_EQ(failureOf([&] { PocketTtsVoiceCloner::cloneVoice(std::vector<float>(23999), *model); }),
            "Processing failed: Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
  // One sample over 30 * 24000 = 720000 is enough to be refused, though the duration still prints
  // as 30.0s.
  EXPECT_EQ(failureOf([&] { PocketTtsVoiceCloner::cloneVoice(std::vector<float>(720001), *model); }),
            "Processing failed: Audio too long for voice cloning: 30.0s (maximum 30.0s allowed)");
}

TEST_F(PocketTtsVoiceClonerTest, ThirtySecondsGiveTheFirst250Of375Frames) {
  std::vector<float> samples(720000);
  // Integer division gives all 1920 samples of a frame the same value, a quarter of the frame's
  // index, so a frame's mean tells which frame it is. Quarters are exact in float.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i / 1920) * 0.25f;
  const auto voice = PocketTtsVoiceCloner::cloneVoice(samples, *encoder());
  EXPECT_EQ(clonerLines("Encoding 720000 samples (30.0s)"), 1u);
  EXPECT_EQ(clonerLines("Encoded to 375 frames, using 250"), 1u);
  ASSERT_EQ(voice.promptLength, 250);
  ASSERT_EQ(voice.audioPrompt.size(), 256000u);
  // Frame 249 carries 249 * 0.25 = 62.25. Finding it last proves that the kept frames are the
  // first 250 and not the last.
  EXPECT_EQ(voice.audioPrompt[249 * 1024], 62.25f);
}

TEST_F(PocketTtsVoiceClonerTest, SixteenBitConditioningGivesTheSameVoice) {
  // 48000 samples are exactly 25 frames, so no padding is involved, and 0.5 is exact in 16-bit
  // floats too. That is why the two voices can be compared for equality.
  const std::vector<float> samples(48000, 0.5f);
  EXPECT_EQ(PocketTtsVoiceCloner::cloneVoice(samples, *encoder({.float16 = true})),
            PocketTtsVoiceCloner::cloneVoice(samples, *encoder()));
}

TEST_F(PocketTtsVoiceClonerTest, ConditioningOfAnotherWidthIsRefused) {
  EXPECT_EQ(failureOf([&] { PocketTtsVoiceCloner::cloneVoice(std::vector<float>(24000, 0.5f), *encoder({.width = 512})); }),
            "Processing failed: mimi_encoder output \"conditioning\" has shape [1, 13, 512], not [1, frames, 1024] with at "
            "least one frame");
}

TEST_F(PocketTtsVoiceClonerTest, AudioFilesAreDecodedAt24kHzAndFailuresSayWhy) {
  const auto clip = folder.path() / "clip.wav";
  // Mono 32-bit float at 24 kHz stores 0.5 without rounding, so the decoded clip must give exactly
  // the voice of the same samples in memory.
  testing_support::writeWav(clip, std::vector<float>(24000, 0.5f), 24000, 1, testing_support::AudioEncoding::float32);
  const auto model = encoder();
  EXPECT_EQ(PocketTtsVoiceCloner::cloneVoice(clip, *model), PocketTtsVoiceCloner::cloneVoice(std::vector<float>(24000, 0.5f), *model));

  const auto empty = folder.path() / "empty.wav";
  testing_support::writeWav(empty, {}, 24000, 1, testing_support::AudioEncoding::pcm16);
  // The decoder's own error text is kept inside the cloner's, hence the doubled "Processing
  // failed: ".
  EXPECT_EQ(failureOf([&] { PocketTtsVoiceCloner::cloneVoice(empty, *model); }),
            "Processing failed: Failed to load audio file: Processing failed: Audio file contains no samples");
  EXPECT_THAT(failureOf([&] { PocketTtsVoiceCloner::cloneVoice(folder.path() / "missing.wav", *model); }),
              testing::StartsWith("Processing failed: Failed to load audio file: "));
}

TEST_F(PocketTtsVoiceClonerTest, FilesLongerThanTheLimitAreRefusedWithTheirDuration) {
  const auto clip = folder.path() / "long.wav";
  // At 8 kHz the clip has only 256000 samples, well under 720000. It is refused because its
  // duration counts, not the number of samples in the file.
  testing_support::writeWav(clip, std::vector<float>(8000 * 32), 8000, 1, testing_support::AudioEncoding::pcm8);
  EXPECT_EQ(failureOf([&] { PocketTtsVoiceCloner::cloneVoice(clip, *encoder()); }),
            "Processing failed: Audio too long for voice cloning: 32.0s (maximum 30.0s allowed)");
}

TEST_F(PocketTtsVoiceClonerTest, VoiceFilesAreRawFramesOfFloats) {
  struct Case {
    std::size_t bytes;
    std::string failure;  // empty: loads
    std::int64_t frames;
  };
  // A frame takes 1024 * 4 = 4096 bytes. 4097 bytes still hold 1024 whole floats and the odd byte
  // is ignored, whereas 4100 bytes hold 1025 floats, which is no whole number of frames. 1024000
  // bytes are exactly the 250 frames allowed, 1028096 are 251.
  const std::vector<Case> cases = {
      {4096, "", 1},
      {4097, "", 1},
      {4100, "Processing failed: Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)", 0},
      {0, "Processing failed: Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)", 0},
      {1028096, "Processing failed: Voice file too large: 251 frames (max 250)", 0},
      {1024000, "", 250},
  };
  for (const auto& c : cases) {
    const auto file = folder.path() / ("voice-" + std::to_string(c.bytes) + ".bin");
    std::string bytes = fixtures::floatBytes(fixtures::ramp(c.bytes / 4, 0.5f));
    // Adds the bytes left over after whole floats, which happens only in the 4097 row. The loaded
    // voice must not contain them.
    bytes.resize(c.bytes, '\x7F');
    fixtures::writeFile(file, bytes);
    if (!c.failure.empty()) {
      EXPECT_EQ(failureOf([&] { PocketTtsVoiceCloner::loadVoice(file); }), c.failure);
      continue;
    }
    const auto voice = PocketTtsVoiceCloner::loadVoice(file);
    EXPECT_EQ(voice.promptLength, c.frames);
    EXPECT_EQ(voice.audioPrompt, fixtures::ramp(static_cast<std::size_t>(c.frames) * 1024, 0.5f));
  }
}

TEST_F(PocketTtsVoiceClonerTest, SavedVoicesLoadBackAndReplaceTheFileWhole) {
  const auto file = folder.path() / "cloned.bin";
  fixtures::writeFile(file, "an older file");
  // 3 * 1024 floats take 12288 bytes, the 12 KB in both log lines below.
  const PocketTtsVoiceData voice{fixtures::ramp(3 * 1024, 0.25f), 3};
  PocketTtsVoiceCloner::saveVoice(voice, file);
  EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(file), voice);
  EXPECT_EQ(clonerLines("Saved voice to cloned.bin (12 KB)"), 1u);
  EXPECT_EQ(clonerLines("Loaded voice from cloned.bin: 3 frames (12 KB)"), 1u);
  // The folder holds nothing but cloned.bin, so any temporary file left by saving would raise this
  // count.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

}  // namespace

}  // namespace pocket_tts_voice_cloner_tests
