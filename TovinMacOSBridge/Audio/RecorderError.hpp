#pragma once

#include <string>

#include "Platform/Runtime/Error.hpp"

namespace tovin {

enum class RecorderErrorCase {
  deviceNotFound,
  deviceNotFoundWithFallback,
  invalidOutputFormat,
  converterUnavailable,
  microphonePermissionDenied,
  noAudioDevice,
};

// The microphone recorder's own failures; what() is the localized description. Only a missing
// device that the recorder replaced by the default input is not fatal.
class RecorderError : public platform::CaseError<RecorderErrorCase> {
 public:
  static RecorderError deviceNotFound(const std::string& deviceId);
  static RecorderError deviceNotFoundWithFallback(const std::string& requestedDeviceId,
                                                  const std::string& fallbackDeviceId);
  static RecorderError invalidOutputFormat();
  static RecorderError converterUnavailable();
  static RecorderError microphonePermissionDenied();
  static RecorderError noAudioDevice();

  bool isFatal() const { return kind() != RecorderErrorCase::deviceNotFoundWithFallback; }
  // The case name with its payload, as log lines show the error:
  // deviceNotFoundWithFallback(requestedDeviceId: "usb", fallbackDeviceId: "mic").
  const std::string& debugDescription() const { return debugDescription_; }

 private:
  RecorderError(RecorderErrorCase kind, const std::string& description, std::string debugDescription)
      : CaseError(kind, description), debugDescription_(std::move(debugDescription)) {}

  std::string debugDescription_;
};

// The text a log line gives for any error the recorder reports: a RecorderError's debug
// description, else what() of the error.
std::string recorderDebugText(const std::exception& error);

}  // namespace tovin
