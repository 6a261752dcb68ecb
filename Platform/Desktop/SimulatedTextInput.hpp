#pragma once

#include <optional>
#include <string>

#include "Platform/Desktop/AXTypes.hpp"
#include "Platform/Desktop/KeyboardEventTap.hpp"

namespace platform::desktop {

class SimulatedWorkspace;
class SimulatedAccessibility;
class SimulatedKeyboardLayouts;
class Pasteboard;

// How the front application answers the key events that reach it: Command-V replaces the
// focused text element's selection with the pasteboard's string, Command-C copies the selection
// to the pasteboard (nothing when the selection is empty, as a real application does), Return
// and Tab type a line break and a tab, and a character key types its character in the active
// layout. The focused element is the front application's "AXFocusedUIElement"; its text is
// "AXValue" and its selection "AXSelectedTextRange" (UTF-16 units); an element that also has
// "AXSelectedTextRanges" gets the new caret there too.
class SimulatedTextInput {
 public:
  static constexpr std::uint64_t commandFlag = 0x100000;

  SimulatedTextInput(SimulatedWorkspace& workspace, SimulatedAccessibility& accessibility, Pasteboard& pasteboard,
                     SimulatedKeyboardLayouts& layouts);

  // The session's event thread, once per event delivered to the applications.
  void handle(const KeyEvent& event);

  // Replaces the focused element's selection with `text` and puts the caret after it; false
  // when no element has the focus.
  bool insertText(const std::string& text);
  // The focused element's selected text; absent when nothing has the focus.
  std::optional<std::string> selectedText() const;

 private:
  std::optional<AXElement> focusedElement() const;
  std::string textOf(const AXElement& element) const;

  SimulatedWorkspace& workspace_;
  SimulatedAccessibility& accessibility_;
  Pasteboard& pasteboard_;
  SimulatedKeyboardLayouts& layouts_;
};

}  // namespace platform::desktop
