#pragma once

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/AudioCaptureDevices.hpp"
#include "Platform/Desktop/KeyEventPoster.hpp"
#include "Platform/Desktop/KeyboardEventTap.hpp"
#include "Platform/Desktop/KeyboardLayouts.hpp"
#include "Platform/Desktop/OutputAudioDevice.hpp"
#include "Platform/Desktop/Pasteboard.hpp"
#include "Platform/Desktop/Workspace.hpp"

namespace platform::desktop {

// The desktop services a process sees, one interface per service. Components take the one
// they need; the bridge executable hands them the simulated desktop on Linux.
class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual Workspace& workspace() = 0;
  virtual Accessibility& accessibility() = 0;
  virtual KeyboardEventTap& keyboardEventTap() = 0;
  virtual KeyEventPoster& keyEventPoster() = 0;
  virtual KeyboardLayouts& keyboardLayouts() = 0;
  virtual Pasteboard& pasteboard() = 0;
  virtual OutputAudioDevice& outputAudioDevice() = 0;
  virtual AudioCaptureDevices& audioCaptureDevices() = 0;
};

}  // namespace platform::desktop
