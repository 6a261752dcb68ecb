#pragma once

#include <functional>
#include <memory>

#include "Platform/Desktop/AudioCaptureDevices.hpp"
#include "Platform/Desktop/PulseConnection.hpp"

namespace platform::desktop {

// The input devices of a PulseAudio-compatible sound server: every source that is not the
// monitor of an output (uid = the source's name, name = its description), the server's default
// source as the default input, and captures in each source's own format. Lists are answered
// from the connection's up-to-date view, so they never wait for the server. Linux asks no
// permission for the microphone: it counts as granted.
class PulseAudioCaptureDevices final : public AudioCaptureDevices {
 public:
  explicit PulseAudioCaptureDevices(std::shared_ptr<PulseConnection> connection);

  // Called on the connection's thread when input devices appear or go, the default changes,
  // or the server goes away (see PulseConnection::addListener).
  PulseConnection::ListenerId addDevicesListener(std::function<void()> listener);
  void removeDevicesListener(PulseConnection::ListenerId id);

  std::vector<CaptureDeviceInfo> inputDevices() const override;
  std::optional<CaptureDeviceInfo> defaultInputDevice() const override;
  CapturePermission permission() const override;
  void requestPermission(std::function<void(bool granted)> completion) override;
  std::unique_ptr<CaptureStream> openCaptureStream(const std::string& uid, CaptureCallbacks callbacks) override;

 private:
  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace platform::desktop
