#pragma once

#include <string>

#include "Platform/Runtime/Error.hpp"

namespace tessaro {

enum class ASRErrorCase {
  processingFailed,
  unsupportedPlatform,
  streamingConversionFailed,
  fileAccessFailed,
  notInitialized,
  invalidAudioData,
  modelLoadFailed,
  modelCompilationFailed,
};

// The error kinds of speech recognition. what() is the case's fixed text with its payload
// inserted as it is; message() is the payload text of the cases that carry one.
class ASRError : public platform::CaseError<ASRErrorCase> {
 public:
  // "ASR processing failed: " + message
  static ASRError processingFailed(const std::string& message);
  // The message itself.
  static ASRError unsupportedPlatform(const std::string& message);
  // "Streaming audio conversion failed: " + the underlying error's description
  static ASRError streamingConversionFailed(const std::string& underlyingDescription);
  // "Failed to access audio file at " + path + ": " + the underlying error's description
  static ASRError fileAccessFailed(const std::string& path, const std::string& underlyingDescription);
  static ASRError notInitialized();
  static ASRError invalidAudioData();
  static ASRError modelLoadFailed();
  static ASRError modelCompilationFailed();

  const std::string& message() const noexcept { return message_; }
  std::string errorDescription() const { return what(); }

 private:
  ASRError(ASRErrorCase kind, const std::string& description, std::string message)
      : CaseError(kind, description), message_(std::move(message)) {}
  std::string message_;
};

}  // namespace tessaro
