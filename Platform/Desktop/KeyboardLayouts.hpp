#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::desktop {

// The current keyboard layout: which virtual key code types which character. Safe from any
// thread; every call answers for the layout active at that moment.
class KeyboardLayouts {
 public:
  virtual ~KeyboardLayouts() = default;

  // An identifier of the active input source, e.g. "com.apple.keylayout.US".
  virtual std::string currentLayoutIdentifier() const = 0;
  // The active input source's localized name, e.g. "U.S." or "Dvorak - QWERTY ⌘"; empty when
  // the source has none.
  virtual std::string currentLayoutLocalizedName() const = 0;
  // The key code that types `character` without modifiers in the current layout, if any.
  virtual std::optional<std::uint16_t> keyCodeForCharacter(char32_t character) const = 0;

  // The key code of `character` on the US QWERTY layout (lower-case letters, digits, the
  // unshifted punctuation keys, space), whatever layout is active.
  static std::optional<std::uint16_t> qwertyKeyCodeForCharacter(char32_t character);
  // The character the US QWERTY layout types with `keyCode` and no modifiers.
  static std::optional<char32_t> qwertyCharacterForKeyCode(std::uint16_t keyCode);
};

}  // namespace platform::desktop
