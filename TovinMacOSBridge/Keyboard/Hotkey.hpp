#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovin {

// What a shortcut does when its keys are pressed; the keyboard manager gives each its gesture.
enum class HotkeyAction { activateWhileHeld, lock, cancel, correct, pasteLastTranscript };

// `exact`: the groups must be all that is held; `subset`: further keys may be held too.
enum class HotkeyMatchType { exact, subset };

// Virtual key codes of the keys the shortcut strings name (US positions).
using KeyCode = int;
using KeyCodeSet = std::set<KeyCode>;

// One name of the shortcut strings (the web platform's physical key names) and the virtual key
// codes that satisfy it: both physical keys for the generic modifier names, one key otherwise.
struct WebKeyName {
  std::string_view name;
  std::vector<KeyCode> keyCodes;
};

// A parsed shortcut such as "MetaLeft+Backquote": one group of acceptable key codes per name.
struct Hotkey {
  std::vector<KeyCodeSet> keyCodeGroups;
  HotkeyAction action = HotkeyAction::activateWhileHeld;
  HotkeyMatchType matchType = HotkeyMatchType::subset;
  // When several hotkeys match the held keys, the highest priority wins.
  int priority = 0;
  // Whether a press matching this hotkey is swallowed even when it triggers nothing.
  bool alwaysSuppress = false;

  bool operator==(const Hotkey&) const = default;

  // The union of all groups.
  KeyCodeSet allKeyCodes() const;

  // Parses names joined by "+" (empty pieces ignored, names case-sensitive and untrimmed);
  // nothing when the string names no key or a key the table lacks. Logs nothing: the caller
  // knows what the string was for.
  static std::optional<Hotkey> fromString(std::string_view shortcut, HotkeyAction action, HotkeyMatchType matchType,
                                          int priority, bool alwaysSuppress);

  // The name reported for a key code in `activeKeys`. The eight modifier codes that a generic
  // and a sided name both carry get the sided name ("MetaLeft", never "Meta"), so reports do not
  // depend on table iteration order.
  static std::optional<std::string> webKeyName(KeyCode keyCode);

  // The whole name table, in declaration order.
  static std::span<const WebKeyName> webToMacKeys();
};

}  // namespace tovin
