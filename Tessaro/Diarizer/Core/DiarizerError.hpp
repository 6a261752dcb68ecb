#pragma once

#include <optional>
#include <string>

#include "Platform/Runtime/Error.hpp"

namespace tessaro {

enum class DiarizerErrorCase {
  processingFailed,
  notInitialized,
  modelDownloadFailed,
  modelCompilationFailed,
  embeddingExtractionFailed,
  invalidAudioData,
  memoryAllocationFailed,
  invalidArrayBounds,
};

// The error kinds of diarization, shared by the online and offline diarizers and by the
// aligned model-array allocation. what() and errorDescription() are the case's fixed text;
// only processingFailed carries a message.
class DiarizerError : public platform::CaseError<DiarizerErrorCase> {
 public:
  static DiarizerError processingFailed(const std::string& message);
  static DiarizerError notInitialized();
  static DiarizerError modelDownloadFailed();
  static DiarizerError modelCompilationFailed();
  static DiarizerError embeddingExtractionFailed();
  static DiarizerError invalidAudioData();
  static DiarizerError memoryAllocationFailed();
  static DiarizerError invalidArrayBounds();

  // Always present: the text of the case.
  std::optional<std::string> errorDescription() const { return std::string(what()); }
  // The processingFailed message; empty for the other cases.
  const std::string& message() const noexcept { return message_; }

 private:
  DiarizerError(DiarizerErrorCase kind, const std::string& description, std::string message = {});
  std::string message_;
};

}  // namespace tessaro
