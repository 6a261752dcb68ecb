#pragma once

#include <cstdint>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/KeyEventPoster.hpp"
#include "Platform/Desktop/KeyboardLayouts.hpp"
#include "Platform/Runtime/Error.hpp"
#include "TovinMacOSBridge/Keyboard/GlobalKeyboardTap.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

// Posts the few synthetic key presses the bridge needs (Command-V, Command-C, Return, Tab),
// choosing the key code that types the wanted character in the current keyboard layout, and
// marks every event so that the bridge's own keyboard tap lets it through.
//
// One instance serves the process (the application delegate builds it with the desktop and
// hands it to the clipboard and the paste applier); tests build their own. Main thread only; it
// holds no mutable state. Nothing here waits: callers that need the target application to react
// wait themselves.
class KeyboardSimulator {
 public:
  enum class SimulatorErrorCase { accessibilityDenied, eventCreationFailed };
  class SimulatorError : public platform::CaseError<SimulatorErrorCase> {
   public:
    explicit SimulatorError(SimulatorErrorCase kind);
  };

  // Written into the source-user-data field of every posted event: the keyboard tap's marker,
  // so the tap passes such events through untouched.
  static constexpr std::int64_t injectionMarker = GlobalKeyboardTap::injectionMarker;
  // The Command modifier bit of the event flags.
  static constexpr std::uint64_t commandFlag = 0x100000;

  KeyboardSimulator(platform::desktop::Accessibility& accessibility, platform::desktop::KeyEventPoster& poster,
                    platform::desktop::KeyboardLayouts& layouts, TovinLogger& logger = TovinLogger::shared());
  KeyboardSimulator(const KeyboardSimulator&) = delete;
  KeyboardSimulator& operator=(const KeyboardSimulator&) = delete;

  // Each presses and releases its key; throws SimulatorError (after its log line) with nothing
  // posted when the process is not trusted for Accessibility or the events cannot be made.
  void commandV();
  void commandC();
  void enter();
  void tab();

 private:
  enum class Key { c, v, returnKey, tab };

  void pressKey(Key key, std::uint64_t modifiers, bool respectLayout);
  std::uint16_t resolveKeyCodeForLayout(Key key, std::uint64_t modifiers, bool respectLayout) const;

  platform::desktop::Accessibility& accessibility_;
  platform::desktop::KeyEventPoster& poster_;
  platform::desktop::KeyboardLayouts& layouts_;
  TovinLogger& logger;
};

}  // namespace tovin
