/*
 * Builds the recorder's errors and chooses the text a log line shows for them. Each factory ties a
 * case to two texts: a sentence for people, which becomes what(), and a debug text spelled like
 * the case with its payload. recorderDebugText() later picks the debug text when the error is a
 * RecorderError and falls back on what() otherwise.
 */
#include "TovinMacOSBridge/Audio/RecorderError.hpp"

namespace tovin {

namespace {

// Adds the quotes and escapes nothing inside `text`; an empty id still shows, as a pair of quotes.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

RecorderError RecorderError::deviceNotFound(const std::string& deviceId) {
  return RecorderError(RecorderErrorCase::deviceNotFound,
                       "The requested audio device (" + deviceId + ") could not be found or is unavailable.",
                       "deviceNotFound(deviceId: " + quoted(deviceId) + ")");
}

// The one case for which isFatal() is false, so its sentence says that recording went on and names
// both devices.
RecorderError RecorderError::deviceNotFoundWithFallback(const std::string& requestedDeviceId,
                                                        const std::string& fallbackDeviceId) {
  return RecorderError(RecorderErrorCase::deviceNotFoundWithFallback,
                       "Requested audio device (" + requestedDeviceId + ") not found. Recording continued using device (" +
                           fallbackDeviceId + ").",
                       "deviceNotFoundWithFallback(requestedDeviceId: " + quoted(requestedDeviceId) +
                           ", fallbackDeviceId: " + quoted(fallbackDeviceId) + ")");
}

RecorderError RecorderError::invalidOutputFormat() {
  return RecorderError(RecorderErrorCase::invalidOutputFormat, "Unable to determine a valid output format for recording.",
                       "invalidOutputFormat");
}

RecorderError RecorderError::converterUnavailable() {
  return RecorderError(RecorderErrorCase::converterUnavailable,
                       "The audio converter required for recording could not be created.", "converterUnavailable");
}

RecorderError RecorderError::microphonePermissionDenied() {
  return RecorderError(RecorderErrorCase::microphonePermissionDenied,
                       "Microphone access has not been granted. Please enable it in System Settings.",
                       "microphonePermissionDenied");
}

RecorderError RecorderError::noAudioDevice() {
  return RecorderError(RecorderErrorCase::noAudioDevice, "No suitable audio input device could be found.",
                       "noAudioDevice");
}

// Takes the error by reference, so its dynamic type is kept; the pointer form of dynamic_cast
// yields null for another type instead of throwing.
std::string recorderDebugText(const std::exception& error) {
  if (const auto* recorderError = dynamic_cast<const RecorderError*>(&error)) return recorderError->debugDescription();
  return error.what();
}

}  // namespace tovin
