/*
 * Holds one selected layout as a map from key code to typed character and answers lookups in both
 * directions from it under a mutex. The built-in layouts come from pairing two strings position by
 * position: the QWERTY string gives the key, the other what it types. Command lookups start from
 * the same map but turn to QWERTY where the layout calls for it.
 */
#include "Platform/Desktop/SimulatedKeyboardLayouts.hpp"

#include <string_view>

namespace platform::desktop {
namespace {

// The QWERTY character keys in the order of `rows` below.
constexpr std::u32string_view kQwertyKeys = U"`1234567890-=qwertyuiop[]asdfghjkl;'\\zxcvbnm,./ ";

// A layout that types `typed[i]` on the key where QWERTY types kQwertyKeys[i].
SimulatedKeyboardLayout makeLayout(std::string identifier, std::string name, std::u32string_view typed) {
  SimulatedKeyboardLayout layout{std::move(identifier), std::move(name), {}};
  // Stops at the shorter string, and a character without a QWERTY key code is skipped. At i = 13
  // the QWERTY string has q, so that key types ' in Dvorak and й in Russian.
  for (std::size_t i = 0; i < kQwertyKeys.size() && i < typed.size(); ++i) {
    if (auto code = KeyboardLayouts::qwertyKeyCodeForCharacter(kQwertyKeys[i])) layout.characters[*code] = typed[i];
  }
  return layout;
}

// Position is the only link to a key: one character missing or extra here shifts every key after
// it.
constexpr std::u32string_view kDvorakKeys = U"`1234567890[]',.pyfgcrl/=aoeuidhtns-\\;qjkxbmwvz ";
constexpr std::u32string_view kRussianKeys = U"ё1234567890-=йцукенгшщзхъфывапролджэ\\ячсмитьбю. ";

constexpr std::uint64_t kLastLatin = 0x7F;

bool endsWithCommandSign(const std::string& name) {
  // "⌘" (U+2318) in UTF-8.
  constexpr std::string_view sign = "\xE2\x8C\x98";
  // The size test comes first because the subtraction would wrap around for a name shorter than
  // the sign's three bytes.
  return name.size() >= sign.size() && name.compare(name.size() - sign.size(), sign.size(), sign) == 0;
}

}  // namespace

SimulatedKeyboardLayout SimulatedKeyboardLayout::usQwerty() {
  return makeLayout("com.apple.keylayout.US", "U.S.", kQwertyKeys);
}

SimulatedKeyboardLayout SimulatedKeyboardLayout::dvorak() {
  return makeLayout("com.apple.keylayout.Dvorak", "Dvorak", kDvorakKeys);
}

SimulatedKeyboardLayout SimulatedKeyboardLayout::dvorakQwertyCommand() {
  // Types exactly as Dvorak does; the sign ending the name is what switches Command lookups to
  // QWERTY.
  return makeLayout("com.apple.keylayout.DVORAK-QWERTYCMD", "Dvorak - QWERTY \xE2\x8C\x98", kDvorakKeys);
}

SimulatedKeyboardLayout SimulatedKeyboardLayout::russian() {
  return makeLayout("com.apple.keylayout.Russian", "Russian", kRussianKeys);
}

SimulatedKeyboardLayouts::SimulatedKeyboardLayouts() : layout_(SimulatedKeyboardLayout::usQwerty()) {}

void SimulatedKeyboardLayouts::select(SimulatedKeyboardLayout layout) {
  std::lock_guard lock(mutex_);
  layout_ = std::move(layout);
}

std::string SimulatedKeyboardLayouts::currentLayoutIdentifier() const {
  std::lock_guard lock(mutex_);
  return layout_.identifier;
}

std::string SimulatedKeyboardLayouts::currentLayoutLocalizedName() const {
  std::lock_guard lock(mutex_);
  return layout_.localizedName;
}

std::optional<std::uint16_t> SimulatedKeyboardLayouts::keyCodeForCharacter(char32_t character) const {
  std::lock_guard lock(mutex_);
  // A linear search: if several keys type the character, the first one met in the map is returned.
  for (const auto& [code, typed] : layout_.characters) {
    if (typed == character) return code;
  }
  return std::nullopt;
}

std::optional<char32_t> SimulatedKeyboardLayouts::characterForKeyCode(std::uint16_t keyCode) const {
  std::lock_guard lock(mutex_);
  auto it = layout_.characters.find(keyCode);
  if (it == layout_.characters.end()) return std::nullopt;
  return it->second;
}

std::optional<char32_t> SimulatedKeyboardLayouts::commandCharacterForKeyCode(std::uint16_t keyCode) const {
  bool qwertyUnderCommand = false;
  {
    // The lock ends with this block because characterForKeyCode() below takes the same mutex.
    std::lock_guard lock(mutex_);
    qwertyUnderCommand = endsWithCommandSign(layout_.localizedName);
  }
  auto typed = characterForKeyCode(keyCode);
  // For the Q key, Russian types й (U+0439), above 0x7F, so the answer is q; plain Dvorak keeps
  // its '. A key the layout lacks also gets its QWERTY character.
  if (qwertyUnderCommand || !typed || *typed > kLastLatin) return KeyboardLayouts::qwertyCharacterForKeyCode(keyCode);
  return typed;
}

}  // namespace platform::desktop
