/*
 * Checks the kind and the exact text of the errors built by the SortformerError factories. A table
 * pairs an error with both, and one loop compares them through kind(), what() and
 * errorDescription(). The last lines check message(), which gives the detail without the prefix.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Tessaro/Diarizer/Sortformer/SortformerError.hpp"

namespace sortformer_error_tests {

using tessaro::SortformerError;
using tessaro::SortformerErrorCase;

TEST(SortformerErrorTest, DescriptionsArePrefixAndMessage) {
  struct Row {
    SortformerError error;
    SortformerErrorCase kind;
    const char* text;
  };
  // The "x" is the caller's detail, appended to a fixed prefix. The last two factories take no
  // argument, and their text is a fixed sentence.
  const Row rows[] = {
      {SortformerError::modelLoadFailed("x"), SortformerErrorCase::modelLoadFailed, "Failed to load Sortformer model: x"},
      {SortformerError::preprocessorFailed("x"), SortformerErrorCase::preprocessorFailed, "Preprocessor failed: x"},
      {SortformerError::inferenceFailed("Missing model outputs"), SortformerErrorCase::inferenceFailed,
       "Inference failed: Missing model outputs"},
      {SortformerError::invalidState("x"), SortformerErrorCase::invalidState, "Invalid state: x"},
      {SortformerError::configurationError("x"), SortformerErrorCase::configurationError, "Configuration error: x"},
      {SortformerError::insufficientChunkLength("x"), SortformerErrorCase::insufficientChunkLength,
       "Insufficient chunk length: x"},
      {SortformerError::insufficientPredsLength("x"), SortformerErrorCase::insufficientPredsLength,
       "Insufficient preds length: x"},
      {SortformerError::notInitialized(), SortformerErrorCase::notInitialized,
       "Sortformer diarizer not initialized. Call initialize() first."},
      {SortformerError::invalidAudioData(), SortformerErrorCase::invalidAudioData, "Invalid audio data provided."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_STREQ(row.error.what(), row.text);
    // Both accessors must return the same text, so callers may use either.
    EXPECT_EQ(row.error.errorDescription(), row.text);
  }
  EXPECT_EQ(SortformerError::invalidState("broken").message(), "broken");
  // An error with fixed text has an empty message, so code that shows only message() would print
  // nothing for it.
  EXPECT_EQ(SortformerError::notInitialized().message(), "");
}

}  // namespace sortformer_error_tests
