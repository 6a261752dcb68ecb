#pragma once

#include <string>
#include <string_view>

#include "Platform/Runtime/Error.hpp"
#include "Tessaro/ASR/ASRTypes.hpp"

namespace tessaro {

// The source's name in log lines and error texts: "microphone" or "system".
std::string_view audioSourceName(AudioSource source);

enum class StreamingAsrErrorCase {
  streamAlreadyExists,
  audioBufferProcessingFailed,
  audioConversionFailed,
  modelProcessingFailed,
  invalidConfiguration,
  modelsNotLoaded,
  bufferOverflow,
};

// The error kinds of the sliding-window recogniser and the streaming session. what() is the
// case's fixed text with its payload (a source name, an underlying error's description or a
// configuration problem) appended.
class StreamingAsrError : public platform::CaseError<StreamingAsrErrorCase> {
 public:
  // "A stream already exists for source: " + source name
  static StreamingAsrError streamAlreadyExists(AudioSource source);
  // "Audio buffer processing failed: " + description
  static StreamingAsrError audioBufferProcessingFailed(const std::string& underlyingDescription);
  // "Audio conversion failed: " + description
  static StreamingAsrError audioConversionFailed(const std::string& underlyingDescription);
  // "Model processing failed: " + description
  static StreamingAsrError modelProcessingFailed(const std::string& underlyingDescription);
  // "Invalid configuration: " + message
  static StreamingAsrError invalidConfiguration(const std::string& message);
  // "ASR models have not been loaded"
  static StreamingAsrError modelsNotLoaded();
  // "Audio buffer overflow occurred"
  static StreamingAsrError bufferOverflow();

  // The payload text (source name, underlying description or message); empty without one.
  const std::string& detail() const noexcept { return detail_; }
  std::string errorDescription() const { return what(); }

 private:
  StreamingAsrError(StreamingAsrErrorCase kind, const std::string& prefix, std::string detail)
      : CaseError(kind, prefix + detail), detail_(std::move(detail)) {}
  std::string detail_;
};

}  // namespace tessaro
