#pragma once

#include <optional>
#include <string>

#include "Platform/Runtime/Error.hpp"

namespace tessaro {

enum class OfflineDiarizationErrorCase {
  modelNotLoaded,
  invalidConfiguration,
  invalidBatchSize,
  processingFailed,
  exportFailed,
  noSpeechDetected,
};

// The one error type of every offline diarization stage. what() and errorDescription() are the
// case's fixed prefix followed by the detail; noSpeechDetected has no detail.
class OfflineDiarizationError : public platform::CaseError<OfflineDiarizationErrorCase> {
 public:
  // "Model not loaded: " + detail
  static OfflineDiarizationError modelNotLoaded(const std::string& detail);
  // "Invalid configuration: " + detail
  static OfflineDiarizationError invalidConfiguration(const std::string& detail);
  // "Invalid batch size: " + detail
  static OfflineDiarizationError invalidBatchSize(const std::string& detail);
  // "Processing failed: " + detail
  static OfflineDiarizationError processingFailed(const std::string& detail);
  // "Failed to export data: " + detail
  static OfflineDiarizationError exportFailed(const std::string& detail);
  // "No speech detected in audio"
  static OfflineDiarizationError noSpeechDetected();

  std::optional<std::string> errorDescription() const { return std::string(what()); }
  const std::string& detail() const noexcept { return detail_; }

 private:
  OfflineDiarizationError(OfflineDiarizationErrorCase kind, const std::string& prefix, std::string detail);
  std::string detail_;
};

}  // namespace tessaro
