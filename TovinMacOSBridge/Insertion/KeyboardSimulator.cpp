/*
 * Simulates key presses for pasting, copying, Return and Tab. The four public shortcuts all go
 * through pressKey(), which checks the Accessibility permission, turns the key into a key code for
 * the active layout and posts a key-down followed by a key-up. A missing permission or a refused
 * event is logged and thrown as a SimulatorError.
 */
#include "TovinMacOSBridge/Insertion/KeyboardSimulator.hpp"

#include "TovinMacOSBridge/Insertion/KeyboardLayout.hpp"

namespace tovin {

using platform::desktop::EventTapLocation;
using platform::desktop::KeyEvent;
using platform::desktop::KeyEventType;

namespace {

const char* describe(KeyboardSimulator::SimulatorErrorCase kind) {
  switch (kind) {
    case KeyboardSimulator::SimulatorErrorCase::accessibilityDenied:
      return "Accessibility permissions required for keyboard simulation";
    case KeyboardSimulator::SimulatorErrorCase::eventCreationFailed:
      return "Failed to create keyboard event";
  }
  return "Keyboard simulation failed";
}

}  // namespace

KeyboardSimulator::SimulatorError::SimulatorError(SimulatorErrorCase kind) : CaseError(kind, describe(kind)) {}

KeyboardSimulator::KeyboardSimulator(platform::desktop::Accessibility& accessibility,
                                     platform::desktop::KeyEventPoster& poster,
                                     platform::desktop::KeyboardLayouts& layouts, TovinLogger& logger)
    : accessibility_(accessibility), poster_(poster), layouts_(layouts), logger(logger) {}

void KeyboardSimulator::commandV() { pressKey(Key::v, commandFlag, true); }
void KeyboardSimulator::commandC() { pressKey(Key::c, commandFlag, true); }
void KeyboardSimulator::enter() { pressKey(Key::returnKey, 0, true); }
void KeyboardSimulator::tab() { pressKey(Key::tab, 0, true); }

void KeyboardSimulator::pressKey(Key key, std::uint64_t modifiers, bool respectLayout) {
  // Checked on every press and before anything is posted, so a denied press leaves no key half
  // pressed.
  if (!accessibility_.isProcessTrusted()) {
    logger.error("KeyboardSimulator: Accessibility not trusted");
    throw SimulatorError(SimulatorErrorCase::accessibilityDenied);
  }
  const std::uint16_t keyCode = resolveKeyCodeForLayout(key, modifiers, respectLayout);
  const KeyEvent down{KeyEventType::keyDown, keyCode, modifiers, injectionMarker, false};
  const KeyEvent up{KeyEventType::keyUp, keyCode, modifiers, injectionMarker, false};
  // The paste and copy shortcuts enter at the hardware level, like a real key press, so that
  // applications that watch for them there see them too.
  const bool shortcut = (key == Key::c || key == Key::v) && (modifiers & commandFlag);
  const auto location = shortcut ? EventTapLocation::hid : EventTapLocation::session;
  // When the key-down is refused, the key-up is not attempted, as there is nothing to release.
  if (!poster_.post(down, location)) {
    logger.error("KeyboardSimulator: Failed to create key events");
    throw SimulatorError(SimulatorErrorCase::eventCreationFailed);
  }
  if (!poster_.post(up, location)) {
    // The poster only refuses once the session is ending, when no application reads the
    // unreleased key any more.
    logger.error("KeyboardSimulator: Failed to create key events");
    throw SimulatorError(SimulatorErrorCase::eventCreationFailed);
  }
}

// Finds the physical key that types the letter in the active layout, because applications match
// Command-V by the character the key gives. On Dvorak, V sits on the key that is "." on QWERTY,
// code 47, and sending 9 would type another letter.
std::uint16_t KeyboardSimulator::resolveKeyCodeForLayout(Key key, std::uint64_t modifiers, bool respectLayout) const {
  using Layouts = platform::desktop::KeyboardLayouts;
  struct Mapping {
    char32_t character;  // 0: the key types no character the layout maps
    std::uint16_t fallback;
  };
  const Mapping mapping = [key]() -> Mapping {
    switch (key) {
      case Key::c: return {U'c', 8};
      case Key::v: return {U'v', 9};
      case Key::returnKey: return {0, 36};
      case Key::tab: return {0, 48};
    }
    return {0, 0};
  }();
  // Return and Tab leave here with their fixed codes, 36 and 48, even when respectLayout is true.
  if (!respectLayout || mapping.character == 0) return mapping.fallback;
  auto code = layouts_.keyCodeForCharacter(mapping.character);
  // A layout without the Latin letter, such as a Cyrillic one, gives no code; the QWERTY table
  // then supplies it.
  if (!code) code = Layouts::qwertyKeyCodeForCharacter(mapping.character);
  // Overrides the code found above. A "⌘" layout has its own letter positions only while Command
  // is up, so with Command held the layout's code would hit the wrong key.
  if ((modifiers & commandFlag) && KeyboardLayout::current(layouts_).commandSwitchesToQWERTY()) {
    return mapping.fallback;  // the QWERTY position: 9 for V, 8 for C
  }
  return code.value_or(mapping.fallback);
}

}  // namespace tovin
