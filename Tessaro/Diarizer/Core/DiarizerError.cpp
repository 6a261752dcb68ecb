/*
 * Builds diarization errors through one factory per case, each pairing its kind with a readable
 * text. The factories all go through the private constructor, which hands kind and text to the
 * base class and keeps the bare message beside them. Callers can therefore branch on the kind and
 * show the text without parsing it.
 */
#include "Tessaro/Diarizer/Core/DiarizerError.hpp"

namespace tessaro {

DiarizerError::DiarizerError(DiarizerErrorCase kind, const std::string& description, std::string message)
    : platform::CaseError<DiarizerErrorCase>(kind, description), message_(std::move(message)) {}

// The message is stored twice: "x" becomes the description "Processing failed: x", while message()
// still returns plain "x".
DiarizerError DiarizerError::processingFailed(const std::string& message) {
  return DiarizerError(DiarizerErrorCase::processingFailed, "Processing failed: " + message, message);
}

DiarizerError DiarizerError::notInitialized() {
  return DiarizerError(DiarizerErrorCase::notInitialized, "Diarization system not initialized. Call initialize() first.");
}

DiarizerError DiarizerError::modelDownloadFailed() {
  return DiarizerError(DiarizerErrorCase::modelDownloadFailed, "Failed to download required models.");
}

DiarizerError DiarizerError::modelCompilationFailed() {
  return DiarizerError(DiarizerErrorCase::modelCompilationFailed, "Failed to compile CoreML models.");
}

DiarizerError DiarizerError::embeddingExtractionFailed() {
  return DiarizerError(DiarizerErrorCase::embeddingExtractionFailed, "Failed to extract speaker embedding from audio.");
}

DiarizerError DiarizerError::invalidAudioData() {
  return DiarizerError(DiarizerErrorCase::invalidAudioData, "Invalid audio data provided.");
}

DiarizerError DiarizerError::memoryAllocationFailed() {
  return DiarizerError(DiarizerErrorCase::memoryAllocationFailed, "Failed to allocate ANE-aligned memory.");
}

DiarizerError DiarizerError::invalidArrayBounds() {
  return DiarizerError(DiarizerErrorCase::invalidArrayBounds, "Array bounds exceeded for zero-copy view.");
}

}  // namespace tessaro
