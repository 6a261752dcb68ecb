/*
 * Builds the errors that the offline diarization stages throw. Each factory pairs one case with
 * its fixed prefix and passes both to the single private constructor, so a case's wording is set
 * in one place and callers supply only the detail.
 */
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

namespace tessaro {

// The base is initialized before the member, so prefix + detail is read while detail is still
// intact; only then is it moved into detail_.
OfflineDiarizationError::OfflineDiarizationError(OfflineDiarizationErrorCase kind, const std::string& prefix,
                                                 std::string detail)
    : platform::CaseError<OfflineDiarizationErrorCase>(kind, prefix + detail), detail_(std::move(detail)) {}

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(const std::string& detail) {
  return {OfflineDiarizationErrorCase::modelNotLoaded, "Model not loaded: ", detail};
}

OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(const std::string& detail) {
  return {OfflineDiarizationErrorCase::invalidConfiguration, "Invalid configuration: ", detail};
}

OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(const std::string& detail) {
  return {OfflineDiarizationErrorCase::invalidBatchSize, "Invalid batch size: ", detail};
}

OfflineDiarizationError OfflineDiarizationError::processingFailed(const std::string& detail) {
  return {OfflineDiarizationErrorCase::processingFailed, "Processing failed: ", detail};
}

OfflineDiarizationError OfflineDiarizationError::exportFailed(const std::string& detail) {
  return {OfflineDiarizationErrorCase::exportFailed, "Failed to export data: ", detail};
}

OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
  return {OfflineDiarizationErrorCase::noSpeechDetected, "No speech detected in audio", {}};
}

}  // namespace tessaro
