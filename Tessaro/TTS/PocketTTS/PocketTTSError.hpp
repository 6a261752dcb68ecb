#pragma once

#include <string>

#include "Platform/Runtime/Error.hpp"

namespace tessaro {

enum class PocketTTSErrorCase { downloadFailed, corruptedModel, modelNotFound, processingFailed };

// The one error of the text-to-speech subsystem's public operations: a case and the message it
// carries, wrapped in the case's fixed text (what(), also errorDescription()).
class PocketTTSError : public platform::CaseError<PocketTTSErrorCase> {
 public:
  static PocketTTSError downloadFailed(const std::string& message);    // "Download failed: " + message
  static PocketTTSError corruptedModel(const std::string& message);    // "Model " + message + " is corrupted"
  static PocketTTSError modelNotFound(const std::string& message);     // "Model " + message + " not found"
  static PocketTTSError processingFailed(const std::string& message);  // "Processing failed: " + message

  const std::string& message() const { return message_; }
  std::string errorDescription() const { return what(); }

 private:
  PocketTTSError(PocketTTSErrorCase kind, const std::string& description, std::string message)
      : CaseError(kind, description), message_(std::move(message)) {}
  std::string message_;
};

}  // namespace tessaro
