/*
 * Translates between shortcut strings such as "Meta+KeyV" and sets of Mac key codes, in both
 * directions. One constant table feeds two indexes, by name for parsing and by key code for
 * reporting; each is built on first use and then only read. Parsing turns every name into a group
 * of interchangeable codes, so a generic modifier matches either side of the keyboard. The reverse
 * lookup prefers the sided name, so a round trip can narrow a shortcut: "Shift" accepts 56 or 60,
 * but 60 is reported as "ShiftRight".
 */
#include "TovinMacOSBridge/Keyboard/Hotkey.hpp"

#include <algorithm>
#include <unordered_map>

namespace tovin {
namespace {

// The shortcut names the main application sends, with the Mac virtual key codes of the same
// physical keys. Return, Enter, Backspace, Delete, Caps Lock and media keys are deliberately
// absent: shortcuts naming them are rejected. F5 is 176 (not 96) and NumLock is the keypad
// Clear key, 71, as the main application expects.
const std::vector<WebKeyName>& table() {
  // The number of codes in an entry carries meaning: byKeyCode() treats a one-code entry as sided
  // and a longer one as generic. A new generic entry needs a one-code entry for each of its codes,
  // or the generic name is what gets reported.
  static const std::vector<WebKeyName> entries = {
      {"Meta", {55, 54}},        {"Shift", {56, 60}},       {"Control", {59, 62}},      {"Alt", {58, 61}},
      {"ShiftRight", {60}},      {"ShiftLeft", {56}},       {"ControlLeft", {59}},      {"ControlRight", {62}},
      {"AltLeft", {58}},         {"AltRight", {61}},        {"MetaLeft", {55}},         {"MetaRight", {54}},
      {"Fn", {63}},
      {"KeyA", {0}},   {"KeyB", {11}}, {"KeyC", {8}},  {"KeyD", {2}},  {"KeyE", {14}}, {"KeyF", {3}},
      {"KeyG", {5}},   {"KeyH", {4}},  {"KeyI", {34}}, {"KeyJ", {38}}, {"KeyK", {40}}, {"KeyL", {37}},
      {"KeyM", {46}},  {"KeyN", {45}}, {"KeyO", {31}}, {"KeyP", {35}}, {"KeyQ", {12}}, {"KeyR", {15}},
      {"KeyS", {1}},   {"KeyT", {17}}, {"KeyU", {32}}, {"KeyV", {9}},  {"KeyW", {13}}, {"KeyX", {7}},
      {"KeyY", {16}},  {"KeyZ", {6}},
      {"Digit0", {29}}, {"Digit1", {18}}, {"Digit2", {19}}, {"Digit3", {20}}, {"Digit4", {21}},
      {"Digit5", {23}}, {"Digit6", {22}}, {"Digit7", {26}}, {"Digit8", {28}}, {"Digit9", {25}},
      {"Numpad0", {82}}, {"Numpad1", {83}}, {"Numpad2", {84}}, {"Numpad3", {85}}, {"Numpad4", {86}},
      {"Numpad5", {87}}, {"Numpad6", {88}}, {"Numpad7", {89}}, {"Numpad8", {91}}, {"Numpad9", {92}},
      {"NumpadDecimal", {65}}, {"NumpadAdd", {69}}, {"NumpadSubtract", {78}}, {"NumpadMultiply", {67}},
      {"NumpadDivide", {75}},  {"NumpadEnter", {76}}, {"NumLock", {71}},
      {"Semicolon", {41}}, {"Equal", {24}}, {"Comma", {43}}, {"Minus", {27}}, {"Period", {47}}, {"Slash", {44}},
      {"BracketLeft", {33}}, {"Backslash", {42}}, {"BracketRight", {30}}, {"Quote", {39}},
      {"Backquote", {50}},   {"Space", {49}},     {"Tab", {48}},
      {"F1", {122}},  {"F2", {120}},  {"F3", {99}},   {"F4", {118}},  {"F5", {176}},  {"F6", {97}},
      {"F7", {98}},   {"F8", {100}},  {"F9", {101}},  {"F10", {109}}, {"F11", {103}}, {"F12", {111}},
      {"F13", {105}}, {"F14", {107}}, {"F15", {113}}, {"F16", {106}}, {"F17", {64}},  {"F18", {79}},
      {"F19", {80}},
      {"ArrowUp", {126}}, {"ArrowDown", {125}}, {"ArrowLeft", {123}}, {"ArrowRight", {124}},
      {"PageUp", {116}},  {"PageDown", {121}},  {"Home", {115}},      {"End", {119}},       {"Escape", {53}},
  };
  return entries;
}

// The index points into table() instead of copying entries, which holds only because that vector
// is static and never modified. On a repeated name emplace would keep the first entry.
const std::unordered_map<std::string_view, const WebKeyName*>& byName() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const WebKeyName*> map;
    for (const auto& entry : table()) map.emplace(entry.name, &entry);
    return map;
  }();
  return index;
}

// Key code to reported name; a single-key (sided) entry beats a generic one carrying the code.
const std::unordered_map<KeyCode, std::string_view>& byKeyCode() {
  static const auto index = [] {
    std::unordered_map<KeyCode, std::pair<std::string_view, bool>> chosen;  // name, is sided
    for (const auto& entry : table()) {
      const bool sided = entry.keyCodes.size() == 1;
      for (KeyCode code : entry.keyCodes) {
        auto [it, inserted] = chosen.try_emplace(code, entry.name, sided);
        // Code 56 is first claimed by "Shift" as generic, then taken over by "ShiftLeft". Between
        // two entries of the same sort the earlier one stays.
        if (!inserted && sided && !it->second.second) it->second = {entry.name, sided};
      }
    }
    std::unordered_map<KeyCode, std::string_view> map;
    for (const auto& [code, choice] : chosen) map.emplace(code, choice.first);
    return map;
  }();
  return index;
}

}  // namespace

// Flattens the groups, so which codes are alternatives is lost: "Shift+KeyA" yields 56, 60 and 0,
// though one Shift key is enough.
KeyCodeSet Hotkey::allKeyCodes() const {
  KeyCodeSet all;
  for (const auto& group : keyCodeGroups) all.insert(group.begin(), group.end());
  return all;
}

std::optional<Hotkey> Hotkey::fromString(std::string_view shortcut, HotkeyAction action, HotkeyMatchType matchType,
                                         int priority, bool alwaysSuppress) {
  Hotkey hotkey{{}, action, matchType, priority, alwaysSuppress};
  std::size_t start = 0;
  // The bound includes size() so that an empty last piece is still visited; after the final piece,
  // start becomes size() + 1 and the loop ends.
  while (start <= shortcut.size()) {
    const std::size_t plus = std::min(shortcut.find('+', start), shortcut.size());
    const std::string_view piece = shortcut.substr(start, plus - start);
    start = plus + 1;
    // Stray plus signs are tolerated: "Meta++KeyV" parses like "Meta+KeyV".
    if (piece.empty()) continue;
    const auto found = byName().find(piece);
    // Names match exactly, including case, and one unknown name rejects the whole shortcut rather
    // than leaving a shorter one that would fire too easily.
    if (found == byName().end()) return std::nullopt;
    const auto& codes = found->second->keyCodes;
    hotkey.keyCodeGroups.emplace_back(codes.begin(), codes.end());
  }
  // Reached with no groups for "" or "+".
  if (hotkey.keyCodeGroups.empty()) return std::nullopt;
  return hotkey;
}

// Gives nothing for a code outside the table, such as 96.
std::optional<std::string> Hotkey::webKeyName(KeyCode keyCode) {
  const auto found = byKeyCode().find(keyCode);
  if (found == byKeyCode().end()) return std::nullopt;
  return std::string(found->second);
}

std::span<const WebKeyName> Hotkey::webToMacKeys() { return table(); }

}  // namespace tovin
