#pragma once

#include <string>

#include "Platform/Runtime/Error.hpp"

namespace tessaro {

enum class Qwen3AsrErrorCase { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };

// The error kinds of the Qwen3 recogniser: what() is the case's fixed prefix followed directly
// by the detail.
class Qwen3AsrError : public platform::CaseError<Qwen3AsrErrorCase> {
 public:
  // "Qwen3-ASR model not found: " + the missing file or model name
  static Qwen3AsrError modelNotFound(const std::string& detail);
  // "Audio encoder failed: " + detail
  static Qwen3AsrError encoderFailed(const std::string& detail);
  // "Decoder failed: " + detail
  static Qwen3AsrError decoderFailed(const std::string& detail);
  // "Generation failed: " + detail
  static Qwen3AsrError generationFailed(const std::string& detail);
  // "Invalid vocabulary file"
  static Qwen3AsrError invalidVocabulary();

  const std::string& detail() const noexcept { return detail_; }
  std::string errorDescription() const { return what(); }

 private:
  Qwen3AsrError(Qwen3AsrErrorCase kind, const std::string& prefix, std::string detail)
      : CaseError(kind, prefix + detail), detail_(std::move(detail)) {}
  std::string detail_;
};

}  // namespace tessaro
