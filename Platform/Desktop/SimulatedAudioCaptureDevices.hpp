#pragma once

#include <mutex>

#include "Platform/Desktop/AudioCaptureDevices.hpp"

namespace platform::desktop {

// Input devices and the microphone permission in memory. Starts with one built-in microphone
// as the default input and the permission granted.
class SimulatedAudioCaptureDevices final : public AudioCaptureDevices {
 public:
  SimulatedAudioCaptureDevices();

  void setDevices(std::vector<CaptureDeviceInfo> devices, std::optional<std::string> defaultUid);
  void setPermission(CapturePermission permission);
  // The user's answer when the permission is asked for while not determined.
  void setAnswerToPermissionRequest(bool grant);

  std::vector<CaptureDeviceInfo> inputDevices() const override;
  std::optional<CaptureDeviceInfo> defaultInputDevice() const override;
  CapturePermission permission() const override;
  void requestPermission(std::function<void(bool granted)> completion) override;

 private:
  mutable std::mutex mutex_;
  std::vector<CaptureDeviceInfo> devices_;
  std::optional<std::string> defaultUid_;
  CapturePermission permission_ = CapturePermission::authorized;
  bool answer_ = true;
};

}  // namespace platform::desktop
