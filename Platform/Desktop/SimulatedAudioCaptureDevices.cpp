#include "Platform/Desktop/SimulatedAudioCaptureDevices.hpp"

namespace platform::desktop {

SimulatedAudioCaptureDevices::SimulatedAudioCaptureDevices()
    : devices_{{"BuiltInMicrophoneDevice", "Built-in Microphone"}}, defaultUid_("BuiltInMicrophoneDevice") {}

void SimulatedAudioCaptureDevices::setDevices(std::vector<CaptureDeviceInfo> devices,
                                              std::optional<std::string> defaultUid) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
  defaultUid_ = std::move(defaultUid);
}

void SimulatedAudioCaptureDevices::setPermission(CapturePermission permission) {
  std::lock_guard lock(mutex_);
  permission_ = permission;
}

void SimulatedAudioCaptureDevices::setAnswerToPermissionRequest(bool grant) {
  std::lock_guard lock(mutex_);
  answer_ = grant;
}

std::vector<CaptureDeviceInfo> SimulatedAudioCaptureDevices::inputDevices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::optional<CaptureDeviceInfo> SimulatedAudioCaptureDevices::defaultInputDevice() const {
  std::lock_guard lock(mutex_);
  if (!defaultUid_) return std::nullopt;
  for (const auto& device : devices_) {
    if (device.uid == *defaultUid_) return device;
  }
  return std::nullopt;
}

CapturePermission SimulatedAudioCaptureDevices::permission() const {
  std::lock_guard lock(mutex_);
  return permission_;
}

void SimulatedAudioCaptureDevices::requestPermission(std::function<void(bool granted)> completion) {
  bool granted;
  {
    std::lock_guard lock(mutex_);
    if (permission_ == CapturePermission::notDetermined) {
      permission_ = answer_ ? CapturePermission::authorized : CapturePermission::denied;
    }
    granted = permission_ == CapturePermission::authorized;
  }
  completion(granted);
}

}  // namespace platform::desktop
