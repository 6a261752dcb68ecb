/*
 * Builds the diarizer's errors: each named factory pairs a case with its fixed prefix and passes
 * both to one private constructor, so the case and its wording cannot drift apart at a throw site.
 */
#include "Tessaro/Diarizer/Sortformer/SortformerError.hpp"

namespace tessaro {

// Bases are initialised before members, so prefix + message is built while `message` is still
// intact, and only then is it moved into message_. For invalidState("busy") the base gets "Invalid
// state: busy" and message_ holds "busy".
SortformerError::SortformerError(SortformerErrorCase kind, const std::string& prefix, std::string message)
    : platform::CaseError<SortformerErrorCase>(kind, prefix + message), message_(std::move(message)) {}

SortformerError SortformerError::modelLoadFailed(const std::string& message) {
  return {SortformerErrorCase::modelLoadFailed, "Failed to load Sortformer model: ", message};
}

SortformerError SortformerError::preprocessorFailed(const std::string& message) {
  return {SortformerErrorCase::preprocessorFailed, "Preprocessor failed: ", message};
}

SortformerError SortformerError::inferenceFailed(const std::string& message) {
  return {SortformerErrorCase::inferenceFailed, "Inference failed: ", message};
}

SortformerError SortformerError::invalidState(const std::string& message) {
  return {SortformerErrorCase::invalidState, "Invalid state: ", message};
}

SortformerError SortformerError::configurationError(const std::string& message) {
  return {SortformerErrorCase::configurationError, "Configuration error: ", message};
}

SortformerError SortformerError::insufficientChunkLength(const std::string& message) {
  return {SortformerErrorCase::insufficientChunkLength, "Insufficient chunk length: ", message};
}

SortformerError SortformerError::insufficientPredsLength(const std::string& message) {
  return {SortformerErrorCase::insufficientPredsLength, "Insufficient preds length: ", message};
}

SortformerError SortformerError::notInitialized() {
  // The whole sentence goes in as the prefix and the message stays empty, so the text shown to
  // users is complete while message() returns nothing extra.
  return {SortformerErrorCase::notInitialized, "Sortformer diarizer not initialized. Call initialize() first.", {}};
}

SortformerError SortformerError::invalidAudioData() {
  return {SortformerErrorCase::invalidAudioData, "Invalid audio data provided.", {}};
}

}  // namespace tessaro
