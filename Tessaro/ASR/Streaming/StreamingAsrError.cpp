/*
 * Builds the errors of the streaming recogniser: each factory pairs an error kind with its fixed
 * text and, where there is one, a payload. The private constructor joins text and payload for
 * what() and keeps the payload alone for detail(), which is why the prefixes end in a colon and a
 * space.
 */
#include "Tessaro/ASR/Streaming/StreamingAsrError.hpp"

namespace tessaro {

std::string_view audioSourceName(AudioSource source) {
  // Tests for the microphone only; any other value is named "system".
  return source == AudioSource::microphone ? "microphone" : "system";
}

StreamingAsrError StreamingAsrError::streamAlreadyExists(AudioSource source) {
  return {StreamingAsrErrorCase::streamAlreadyExists, "A stream already exists for source: ",
          std::string(audioSourceName(source))};
}

StreamingAsrError StreamingAsrError::audioBufferProcessingFailed(const std::string& underlyingDescription) {
  return {StreamingAsrErrorCase::audioBufferProcessingFailed, "Audio buffer processing failed: ", underlyingDescription};
}

StreamingAsrError StreamingAsrError::audioConversionFailed(const std::string& underlyingDescription) {
  return {StreamingAsrErrorCase::audioConversionFailed, "Audio conversion failed: ", underlyingDescription};
}

StreamingAsrError StreamingAsrError::modelProcessingFailed(const std::string& underlyingDescription) {
  return {StreamingAsrErrorCase::modelProcessingFailed, "Model processing failed: ", underlyingDescription};
}

StreamingAsrError StreamingAsrError::invalidConfiguration(const std::string& message) {
  return {StreamingAsrErrorCase::invalidConfiguration, "Invalid configuration: ", message};
}

StreamingAsrError StreamingAsrError::modelsNotLoaded() {
  // With an empty payload what() is exactly this text.
  return {StreamingAsrErrorCase::modelsNotLoaded, "ASR models have not been loaded", {}};
}

StreamingAsrError StreamingAsrError::bufferOverflow() {
  return {StreamingAsrErrorCase::bufferOverflow, "Audio buffer overflow occurred", {}};
}

}  // namespace tessaro
