/*
 * Builds the recogniser's errors, pairing each case with its fixed message text and the caller's
 * detail.
 */
#include "Tessaro/ASR/Qwen3/Qwen3AsrError.hpp"

namespace tessaro {

Qwen3AsrError Qwen3AsrError::modelNotFound(const std::string& detail) {
  return {Qwen3AsrErrorCase::modelNotFound, "Qwen3-ASR model not found: ", detail};
}

Qwen3AsrError Qwen3AsrError::encoderFailed(const std::string& detail) {
  return {Qwen3AsrErrorCase::encoderFailed, "Audio encoder failed: ", detail};
}

Qwen3AsrError Qwen3AsrError::decoderFailed(const std::string& detail) {
  return {Qwen3AsrErrorCase::decoderFailed, "Decoder failed: ", detail};
}

// The prefix ends in a colon and a space, so the detail should read as its continuation, as the
// size mismatch texts from EmbeddingWeights::checkHeader do.
Qwen3AsrError Qwen3AsrError::generationFailed(const std::string& detail) {
  return {Qwen3AsrErrorCase::generationFailed, "Generation failed: ", detail};
}

Qwen3AsrError Qwen3AsrError::invalidVocabulary() {
  return {Qwen3AsrErrorCase::invalidVocabulary, "Invalid vocabulary file", ""};
}

}  // namespace tessaro
