/*
 * Builds each speech-recognition error from its case, its full text and its payload. Where a
 * caller's message or an underlying cause exists, it is stored apart from the full text, so
 * message() returns it without the prefix that what() may add. The remaining cases have a fixed
 * text and an empty payload.
 */
#include "Tessaro/ASR/ASRError.hpp"

namespace tessaro {

ASRError ASRError::processingFailed(const std::string& message) {
  return {ASRErrorCase::processingFailed, "ASR processing failed: " + message, message};
}

ASRError ASRError::unsupportedPlatform(const std::string& message) {
  // No prefix is added, so what() and message() give the same text.
  return {ASRErrorCase::unsupportedPlatform, message, message};
}

ASRError ASRError::streamingConversionFailed(const std::string& underlyingDescription) {
  return {ASRErrorCase::streamingConversionFailed, "Streaming audio conversion failed: " + underlyingDescription,
          underlyingDescription};
}

ASRError ASRError::fileAccessFailed(const std::string& path, const std::string& underlyingDescription) {
  // The path goes into what() only; message() holds just the underlying description.
  return {ASRErrorCase::fileAccessFailed, "Failed to access audio file at " + path + ": " + underlyingDescription,
          underlyingDescription};
}

ASRError ASRError::notInitialized() {
  return {ASRErrorCase::notInitialized, "AsrManager not initialized. Call initialize() first.", {}};
}

ASRError ASRError::invalidAudioData() {
  return {ASRErrorCase::invalidAudioData, "Invalid audio data provided. Must be at least 1 second of 16kHz audio.", {}};
}

ASRError ASRError::modelLoadFailed() {
  return {ASRErrorCase::modelLoadFailed, "Failed to load Parakeet CoreML models.", {}};
}

ASRError ASRError::modelCompilationFailed() {
  return {ASRErrorCase::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.", {}};
}

}  // namespace tessaro
