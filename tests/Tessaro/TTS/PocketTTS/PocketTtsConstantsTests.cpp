/*
 * Pins the numeric constants and the error texts, which other code and tests rely on literally.
 * Errors are built through one factory per kind, and the kind, the full description and the bare
 * message are read back separately.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace pocket_tts_constants_tests {

using tessaro::PocketTTSError;
using tessaro::PocketTTSErrorCase;
namespace constants = tessaro::PocketTtsConstants;

TEST(PocketTtsConstantsTest, ValuesAndDerivedSizes) {
  EXPECT_EQ(constants::temperature, 0.7f);
  EXPECT_EQ(constants::eosThreshold, -4.0f);
  EXPECT_FALSE(-4.0f > constants::eosThreshold);  // end of speech only strictly above
  EXPECT_EQ(constants::vocabSize, 4001);
  // 4001 vocabulary entries of 1024 values each.
  EXPECT_EQ(constants::textEmbedTableValues, 4097024);
  // 125 prompt frames of 1024 values each.
  EXPECT_EQ(constants::voicePromptValues, 128000);
  // Doubled before dividing because the arithmetic is in integers: 24000 / 1920 alone would give
  // 12 and hide the half frame.
  EXPECT_EQ(2 * constants::audioSampleRate / constants::samplesPerFrame, 25);  // 12.5 frames per second
  EXPECT_EQ(constants::defaultVoice, "alba");
  EXPECT_EQ(constants::defaultModelsSubdirectory, "Models");
}

TEST(PocketTtsConstantsTest, ErrorTextsWrapTheMessageUnchanged) {
  struct Case {
    PocketTTSError error;
    PocketTTSErrorCase kind;
    const char* text;
  };
  // Empty messages expose the fixed text around them, including the two spaces in "Model  not
  // found". The longer rows show that a message already ending in "not loaded" still gets " not
  // found" appended.
  const std::vector<Case> cases = {
      {PocketTTSError::downloadFailed(""), PocketTTSErrorCase::downloadFailed, "Download failed: "},
      {PocketTTSError::corruptedModel(""), PocketTTSErrorCase::corruptedModel, "Model  is corrupted"},
      {PocketTTSError::modelNotFound(""), PocketTTSErrorCase::modelNotFound, "Model  not found"},
      {PocketTTSError::processingFailed(""), PocketTTSErrorCase::processingFailed, "Processing failed: "},
      {PocketTTSError::modelNotFound("PocketTTS cond_step model not loaded"), PocketTTSErrorCase::modelNotFound,
       "Model PocketTTS cond_step model not loaded not found"},
      {PocketTTSError::downloadFailed("Failed to list Mimi encoder files"), PocketTTSErrorCase::downloadFailed,
       "Download failed: Failed to list Mimi encoder files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.errorDescription(), c.text);
    // what() must return the same text as errorDescription(). It is a C string, so it needs a
    // comparison of contents and not of pointers.
    EXPECT_STREQ(c.error.what(), c.text);
  }
  EXPECT_EQ(PocketTTSError::processingFailed("x y").message(), "x y");
}

}  // namespace pocket_tts_constants_tests
