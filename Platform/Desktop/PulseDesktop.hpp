#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/Desktop/Desktop.hpp"
#include "Platform/Desktop/PulseAudioCaptureDevices.hpp"
#include "Platform/Desktop/PulseConnection.hpp"
#include "Platform/Desktop/PulseOutputAudioDevice.hpp"

namespace platform::desktop {

// A desktop whose audio (input devices, capture, the output's volume and mute) is a
// PulseAudio-compatible sound server's, and whose other services are those of `base`.
// `base` must outlive it.
class PulseDesktop final : public Desktop {
 public:
  PulseDesktop(Desktop& base, std::shared_ptr<PulseConnection> connection);

  PulseConnection& connection() { return *connection_; }
  PulseAudioCaptureDevices& pulseAudioCaptureDevices() { return capture_; }

  Workspace& workspace() override { return base_.workspace(); }
  Accessibility& accessibility() override { return base_.accessibility(); }
  KeyboardEventTap& keyboardEventTap() override { return base_.keyboardEventTap(); }
  KeyEventPoster& keyEventPoster() override { return base_.keyEventPoster(); }
  KeyboardLayouts& keyboardLayouts() override { return base_.keyboardLayouts(); }
  Pasteboard& pasteboard() override { return base_.pasteboard(); }
  OutputAudioDevice& outputAudioDevice() override { return output_; }
  AudioCaptureDevices& audioCaptureDevices() override { return capture_; }

 private:
  Desktop& base_;
  std::shared_ptr<PulseConnection> connection_;
  PulseAudioCaptureDevices capture_;
  PulseOutputAudioDevice output_;
};

}  // namespace platform::desktop
