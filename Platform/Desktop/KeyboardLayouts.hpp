#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::desktop {

// The current keyboard layout: which virtual key code types which character.
class KeyboardLayouts {
 public:
  virtual ~KeyboardLayouts() = default;

  // An identifier of the active input source, e.g. "com.apple.keylayout.US".
  virtual std::string currentLayoutIdentifier() const = 0;
  // The key code that types `character` without modifiers in the current layout, if any.
  virtual std::optional<std::uint16_t> keyCodeForCharacter(char32_t character) const = 0;
};

}  // namespace platform::desktop
