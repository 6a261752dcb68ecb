#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Desktop/KeyboardLayouts.hpp"

namespace platform::desktop {

// One keyboard layout: the character each key code types without modifiers.
struct SimulatedKeyboardLayout {
  std::string identifier;
  std::string localizedName;
  std::map<std::uint16_t, char32_t> characters;

  // The layouts tests choose from. On Dvorak the "v" and "c" characters sit on the QWERTY
  // period and "i" keys; "Dvorak - QWERTY ⌘" types Dvorak but QWERTY while Command is held;
  // Russian types no Latin letter at all.
  static SimulatedKeyboardLayout usQwerty();
  static SimulatedKeyboardLayout dvorak();
  static SimulatedKeyboardLayout dvorakQwertyCommand();
  static SimulatedKeyboardLayout russian();
};

// The desktop's keyboard layouts: one active at a time, US QWERTY at first. Safe from any
// thread.
class SimulatedKeyboardLayouts final : public KeyboardLayouts {
 public:
  SimulatedKeyboardLayouts();

  void select(SimulatedKeyboardLayout layout);

  std::string currentLayoutIdentifier() const override;
  std::string currentLayoutLocalizedName() const override;
  std::optional<std::uint16_t> keyCodeForCharacter(char32_t character) const override;

  // The character `keyCode` types in the active layout.
  std::optional<char32_t> characterForKeyCode(std::uint16_t keyCode) const;
  // The character an application reads from `keyCode` held with Command: QWERTY's when the
  // layout switches to QWERTY under Command or types no Latin character on that key, the
  // layout's otherwise.
  std::optional<char32_t> commandCharacterForKeyCode(std::uint16_t keyCode) const;

 private:
  mutable std::mutex mutex_;
  SimulatedKeyboardLayout layout_;
};

}  // namespace platform::desktop
