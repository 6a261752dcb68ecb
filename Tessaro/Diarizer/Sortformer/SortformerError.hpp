#pragma once

#include <optional>
#include <string>

#include "Platform/Runtime/Error.hpp"

namespace tessaro {

enum class SortformerErrorCase {
  modelLoadFailed,
  preprocessorFailed,
  inferenceFailed,
  invalidState,
  configurationError,
  insufficientChunkLength,
  insufficientPredsLength,
  notInitialized,
  invalidAudioData,
};

// The one error type of the streaming Sortformer diarizer. what() and errorDescription() are the
// case's fixed prefix followed directly by the message; the last two cases carry none.
class SortformerError : public platform::CaseError<SortformerErrorCase> {
 public:
  // "Failed to load Sortformer model: " + message
  static SortformerError modelLoadFailed(const std::string& message);
  // "Preprocessor failed: " + message
  static SortformerError preprocessorFailed(const std::string& message);
  // "Inference failed: " + message
  static SortformerError inferenceFailed(const std::string& message);
  // "Invalid state: " + message
  static SortformerError invalidState(const std::string& message);
  // "Configuration error: " + message
  static SortformerError configurationError(const std::string& message);
  // "Insufficient chunk length: " + message
  static SortformerError insufficientChunkLength(const std::string& message);
  // "Insufficient preds length: " + message
  static SortformerError insufficientPredsLength(const std::string& message);
  // "Sortformer diarizer not initialized. Call initialize() first."
  static SortformerError notInitialized();
  // "Invalid audio data provided."
  static SortformerError invalidAudioData();

  std::optional<std::string> errorDescription() const { return std::string(what()); }
  // The message after the prefix; empty for the two cases without one.
  const std::string& message() const noexcept { return message_; }

 private:
  SortformerError(SortformerErrorCase kind, const std::string& prefix, std::string message);
  std::string message_;
};

}  // namespace tessaro
