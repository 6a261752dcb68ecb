/*
 * Builds the manager's errors, each factory pairing a case that code can test with the text a
 * reader sees.
 */
#include "TovinMacOSBridge/Audio/OfflineASRError.hpp"

namespace tovin {

OfflineASRError OfflineASRError::notInitialized() {
  return OfflineASRError(OfflineASRErrorCase::notInitialized, "Offline ASR manager has not been initialized");
}

OfflineASRError OfflineASRError::noAudioBuffered() {
  return OfflineASRError(OfflineASRErrorCase::noAudioBuffered, "No audio data buffered for transcription");
}

// The detail is appended unchanged, so callers pass text fit to show.
OfflineASRError OfflineASRError::transcriptionFailed(const std::string& detail) {
  return OfflineASRError(OfflineASRErrorCase::transcriptionFailed, "Transcription failed: " + detail);
}

}  // namespace tovin
