/*
 * Checks that the diarizer's errors carry the right kind and exact text, and that they can be
 * caught through the platform's base error type. A table pairs the factory calls with the expected
 * kind and description, and one loop runs the same checks on the rows.
 */
#include <gtest/gtest.h>

#include "Tessaro/Diarizer/Core/DiarizerError.hpp"

namespace diarizer_error_tests {

using tessaro::DiarizerError;
using tessaro::DiarizerErrorCase;

TEST(DiarizerErrorTest, EveryCaseDescribesItselfWithItsFixedText) {
  // processingFailed is the case that takes a caller's message and puts a prefix before it. With
  // an empty message the prefix remains, including its trailing space.
  const struct {
    DiarizerError error;
    DiarizerErrorCase kind;
    const char* text;
  } cases[] = {
      {DiarizerError::processingFailed("Missing segments output from segmentation model"), DiarizerErrorCase::processingFailed,
       "Processing failed: Missing segments output from segmentation model"},
      {DiarizerError::processingFailed(""), DiarizerErrorCase::processingFailed, "Processing failed: "},
      {DiarizerError::notInitialized(), DiarizerErrorCase::notInitialized,
       "Diarization system not initialized. Call initialize() first."},
      {DiarizerError::modelDownloadFailed(), DiarizerErrorCase::modelDownloadFailed, "Failed to download required models."},
      {DiarizerError::modelCompilationFailed(), DiarizerErrorCase::modelCompilationFailed, "Failed to compile CoreML models."},
      {DiarizerError::embeddingExtractionFailed(), DiarizerErrorCase::embeddingExtractionFailed,
       "Failed to extract speaker embedding from audio."},
      {DiarizerError::invalidAudioData(), DiarizerErrorCase::invalidAudioData, "Invalid audio data provided."},
      {DiarizerError::memoryAllocationFailed(), DiarizerErrorCase::memoryAllocationFailed, "Failed to allocate ANE-aligned memory."},
      {DiarizerError::invalidArrayBounds(), DiarizerErrorCase::invalidArrayBounds, "Array bounds exceeded for zero-copy view."},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(entry.error.kind(), entry.kind);
    // what() returns a C string, so it needs a comparison by content, not by pointer. Both
    // accessors must give the same text.
    EXPECT_STREQ(entry.error.what(), entry.text);
    EXPECT_EQ(entry.error.errorDescription(), std::string(entry.text));
  }
  // message() gives the caller's text without the prefix that what() adds.
  EXPECT_EQ(DiarizerError::processingFailed("x").message(), "x");
  // Callers that catch the base type must also receive diarizer errors.
  EXPECT_THROW(throw DiarizerError::notInitialized(), platform::Error);
}

}  // namespace diarizer_error_tests
