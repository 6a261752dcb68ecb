#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

struct CaptureDeviceInfo {
  std::string uid;   // stable unique id
  std::string name;  // display name
  bool operator==(const CaptureDeviceInfo&) const = default;
};

enum class CapturePermission { notDetermined, restricted, denied, authorized };

// The audio input devices and the microphone permission. Safe from any thread.
class AudioCaptureDevices {
 public:
  virtual ~AudioCaptureDevices() = default;

  virtual std::vector<CaptureDeviceInfo> inputDevices() const = 0;
  virtual std::optional<CaptureDeviceInfo> defaultInputDevice() const = 0;

  virtual CapturePermission permission() const = 0;
  // Asks the user when the permission is not determined; `completion` gets whether access is
  // granted, on a thread of the implementation's choosing.
  virtual void requestPermission(std::function<void(bool granted)> completion) = 0;
};

}  // namespace platform::desktop
