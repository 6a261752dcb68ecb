#pragma once

#include <memory>

#include "Platform/Desktop/Desktop.hpp"
#include "Platform/Desktop/SimulatedAccessibility.hpp"
#include "Platform/Desktop/SimulatedKeyboard.hpp"
#include "Platform/Desktop/SimulatedKeyboardLayouts.hpp"
#include "Platform/Desktop/SimulatedTextInput.hpp"
#include "Platform/Desktop/SimulatedWorkspace.hpp"

namespace platform::desktop {

class SimulatedPasteboard;
class SimulatedOutputAudioDevice;
class SimulatedAudioCaptureDevices;

// The macOS desktop in memory: a workspace with applications, their Accessibility trees, the
// pasteboard, the output device's volume and the capture devices. The bridge executable runs on
// it on Linux; tests drive it directly. Key events that reach the applications act on the front
// application's focused text element (SimulatedTextInput).
class SimulatedDesktop final : public Desktop {
 public:
  // `clock` times the simulated latencies (Accessibility calls of slow applications).
  explicit SimulatedDesktop(Clock& clock = Clock::system());
  ~SimulatedDesktop() override;

  SimulatedWorkspace& simulatedWorkspace() { return *workspace_; }
  SimulatedAccessibility& simulatedAccessibility() { return *accessibility_; }
  // Key events typed by tests, the bridge's keyboard tap and the events it posts.
  SimulatedKeyboard& simulatedKeyboard() { return *keyboard_; }
  SimulatedPasteboard& simulatedPasteboard() { return *pasteboard_; }
  SimulatedKeyboardLayouts& simulatedKeyboardLayouts() { return *layouts_; }
  SimulatedTextInput& simulatedTextInput() { return *textInput_; }
  SimulatedOutputAudioDevice& simulatedOutputAudioDevice() { return *output_; }
  SimulatedAudioCaptureDevices& simulatedAudioCaptureDevices() { return *capture_; }

  // Launches an application and gives it an Accessibility application element.
  RunningApplication launchApplication(const std::string& name, std::optional<std::string> bundleIdentifier);
  RunningApplication launchApplication(SimulatedWorkspace::ApplicationSpec spec);
  // Ends an application and invalidates its elements.
  void terminateApplication(int pid);
  // Adds a window to the application's "AXWindows" and makes it the "AXFocusedWindow".
  AXElement addWindow(int pid, bool fullScreen);
  void setFullScreen(const AXElement& window, bool fullScreen);

  Workspace& workspace() override;
  Accessibility& accessibility() override;
  KeyboardEventTap& keyboardEventTap() override;
  KeyEventPoster& keyEventPoster() override;
  KeyboardLayouts& keyboardLayouts() override;
  Pasteboard& pasteboard() override;
  OutputAudioDevice& outputAudioDevice() override;
  AudioCaptureDevices& audioCaptureDevices() override;

 private:
  std::unique_ptr<SimulatedWorkspace> workspace_;
  std::unique_ptr<SimulatedAccessibility> accessibility_;
  std::unique_ptr<SimulatedPasteboard> pasteboard_;
  std::unique_ptr<SimulatedOutputAudioDevice> output_;
  std::unique_ptr<SimulatedAudioCaptureDevices> capture_;
  std::unique_ptr<SimulatedKeyboardLayouts> layouts_;
  std::unique_ptr<SimulatedTextInput> textInput_;
  // Declared last: destroyed first, so no event reaches the text input after it has gone.
  std::unique_ptr<SimulatedKeyboard> keyboard_;
};

}  // namespace platform::desktop
