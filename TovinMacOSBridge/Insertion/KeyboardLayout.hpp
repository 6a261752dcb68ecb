#pragma once

#include <string>

#include "Platform/Desktop/KeyboardLayouts.hpp"

namespace tovin {

// The little the key simulator needs to know of the current keyboard layout.
class KeyboardLayout {
 public:
  // The layout active now.
  static KeyboardLayout current(const platform::desktop::KeyboardLayouts& layouts);

  // The input source's localized name; empty when it has none.
  const std::string& localizedName() const { return localizedName_; }
  // True for layouts that type QWERTY while Command is held: macOS names them with a trailing
  // "⌘" (U+2318).
  bool commandSwitchesToQWERTY() const;

 private:
  explicit KeyboardLayout(std::string localizedName) : localizedName_(std::move(localizedName)) {}
  std::string localizedName_;
};

}  // namespace tovin
