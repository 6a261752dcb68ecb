#pragma once

#include <memory>

#include "TovinMacOSBridge/Keyboard/KeyboardEventDelegate.hpp"
#include "TovinMacOSBridge/Keyboard/LongTypingDetector.hpp"
#include "TovinMacOSBridge/Types.hpp"

namespace tovin {

// What the application delegate uses of the keyboard manager. Main thread only.
class IKeyboardManager {
 public:
  virtual ~IKeyboardManager() = default;

  virtual std::weak_ptr<KeyboardEventDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<KeyboardEventDelegate> delegate) = 0;

  // (Re)builds the hotkeys from the configuration; the first call also creates and starts the
  // keyboard tap.
  virtual void setupMonitoring(const BridgeConfig& config) = 0;
  // Heartbeat: revives a tap the system disabled, or drops it when Accessibility was revoked.
  virtual void ensureTapEnabled() = 0;
  // While true every key event passes untouched, so the main application can record a shortcut.
  virtual void setIsRecordingShortcut(bool isRecording) = 0;
  // Stops and drops the tap and forgets every key and hotkey.
  virtual void removeMonitoring() = 0;
  // Forgets the stop a quick tap scheduled; every push-to-talk stop calls it.
  virtual void cancelScheduledStop() = 0;
  // The detector fed with every routed key press; null for none. It must outlive the manager
  // or be replaced first.
  virtual void setLongTypingDetector(LongTypingDetector* detector) = 0;
};

}  // namespace tovin
