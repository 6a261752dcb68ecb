#include "TovinMacOSBridge/Audio/RecorderError.hpp"

namespace tovin {

RecorderError RecorderError::deviceNotFound(const std::string& deviceId) {
  return RecorderError(RecorderErrorCase::deviceNotFound,
                       "The requested audio device (" + deviceId + ") could not be found or is unavailable.");
}

RecorderError RecorderError::deviceNotFoundWithFallback(const std::string& requestedDeviceId,
                                                        const std::string& fallbackDeviceId) {
  return RecorderError(RecorderErrorCase::deviceNotFoundWithFallback,
                       "Requested audio device (" + requestedDeviceId + ") not found. Recording continued using device (" +
                           fallbackDeviceId + ").");
}

RecorderError RecorderError::invalidOutputFormat() {
  return RecorderError(RecorderErrorCase::invalidOutputFormat, "Unable to determine a valid output format for recording.");
}

RecorderError RecorderError::converterUnavailable() {
  return RecorderError(RecorderErrorCase::converterUnavailable,
                       "The audio converter required for recording could not be created.");
}

RecorderError RecorderError::microphonePermissionDenied() {
  return RecorderError(RecorderErrorCase::microphonePermissionDenied,
                       "Microphone access has not been granted. Please enable it in System Settings.");
}

RecorderError RecorderError::noAudioDevice() {
  return RecorderError(RecorderErrorCase::noAudioDevice, "No suitable audio input device could be found.");
}

}  // namespace tovin
