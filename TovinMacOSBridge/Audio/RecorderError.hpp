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

 private:
  using CaseError::CaseError;
};

}  // namespace tovin
