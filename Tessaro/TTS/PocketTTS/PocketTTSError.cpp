/*
 * Pairs each error case with a sentence built around the caller's message and also keeps the bare
 * message, so modelNotFound("voice") is described as "Model voice not found" while message() still
 * returns "voice".
 */
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"

namespace tessaro {

PocketTTSError PocketTTSError::downloadFailed(const std::string& message) {
  return {PocketTTSErrorCase::downloadFailed, "Download failed: " + message, message};
}

PocketTTSError PocketTTSError::corruptedModel(const std::string& message) {
  return {PocketTTSErrorCase::corruptedModel, "Model " + message + " is corrupted", message};
}

PocketTTSError PocketTTSError::modelNotFound(const std::string& message) {
  return {PocketTTSErrorCase::modelNotFound, "Model " + message + " not found", message};
}

PocketTTSError PocketTTSError::processingFailed(const std::string& message) {
  return {PocketTTSErrorCase::processingFailed, "Processing failed: " + message, message};
}

}  // namespace tessaro
