/*
 * Keeps the localized name the layout has at the time of the call, and tells from its ending
 * whether Command switches to QWERTY.
 */
#include "TovinMacOSBridge/Insertion/KeyboardLayout.hpp"

#include <string_view>

namespace tovin {

KeyboardLayout KeyboardLayout::current(const platform::desktop::KeyboardLayouts& layouts) {
  return KeyboardLayout(layouts.currentLayoutLocalizedName());
}

bool KeyboardLayout::commandSwitchesToQWERTY() const {
  constexpr std::string_view placeOfInterestSign = "\xE2\x8C\x98";  // "⌘" in UTF-8
  return std::string_view(localizedName_).ends_with(placeOfInterestSign);
}

}  // namespace tovin
