/*
 * Turns key-down events into edits of the focused accessibility element. handle() chooses between
 * paste, copy and typing; pasted and typed text both end in insertText(), which finds the element
 * through the frontmost application, works on its text in UTF-16 units and writes the result back
 * as attributes. No text is kept here: each edit reads the element afresh, so changes made to it
 * elsewhere are picked up by the next key.
 */
#include "Platform/Desktop/SimulatedTextInput.hpp"

#include <algorithm>

#include "Platform/Desktop/Pasteboard.hpp"
#include "Platform/Desktop/SimulatedAccessibility.hpp"
#include "Platform/Desktop/SimulatedKeyboardLayouts.hpp"
#include "Platform/Desktop/SimulatedWorkspace.hpp"
#include "Platform/Text/Utf16.hpp"

namespace platform::desktop {
namespace {

// These two are matched by key code before the layout is asked, so they work the same in every
// layout.
constexpr std::uint16_t kReturnKey = 36;
constexpr std::uint16_t kTabKey = 48;

// One code point in UTF-8 (the layouts type only valid scalar values).
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Two bytes: U+0439 gives 0xD0 (0xC0 | 0x10) and 0xB9 (0x80 | 0x39).
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The element's selection clamped to its text; the caret at the end when it has none.
AXRange clampedSelection(const AXValue& stored, std::int64_t length) {
  AXRange range{length, 0};
  if (const auto* selection = stored.get<AXRange>()) range = *selection;
  // The location is clamped first, so the upper bound for the length cannot be negative. For a
  // text of 5 units, {3, 10} becomes {3, 2} and {9, 2} becomes {5, 0}.
  range.location = std::clamp<std::int64_t>(range.location, 0, length);
  range.length = std::clamp<std::int64_t>(range.length, 0, length - range.location);
  return range;
}

}  // namespace

// Keeps references only, so all four objects must outlive this one.
SimulatedTextInput::SimulatedTextInput(SimulatedWorkspace& workspace, SimulatedAccessibility& accessibility,
                                       Pasteboard& pasteboard, SimulatedKeyboardLayouts& layouts)
    : workspace_(workspace), accessibility_(accessibility), pasteboard_(pasteboard), layouts_(layouts) {}

void SimulatedTextInput::handle(const KeyEvent& event) {
  // Other event types are ignored, so a press and its release type one character.
  if (event.type != KeyEventType::keyDown) return;
  if (event.flags & commandFlag) {
    const auto character = layouts_.commandCharacterForKeyCode(event.keyCode);
    if (character == U'v') {
      if (auto text = pasteboard_.string()) insertText(*text);
    } else if (character == U'c') {
      auto selection = selectedText();
      if (selection && !selection->empty()) {
        // writeItems() appends and string() reads the first item, so without this clear a later
        // paste could still give the old text.
        pasteboard_.clearContents();
        pasteboard_.writeItems({PasteboardItem{{kPlainTextType, *selection}}});
      }
    }
    // Command combinations end here, whether or not they did anything; Command-Return types no
    // line break.
    return;
  }
  if (event.keyCode == kReturnKey) {
    insertText("\n");
  } else if (event.keyCode == kTabKey) {
    insertText("\t");
  } else if (auto character = layouts_.characterForKeyCode(event.keyCode)) {
    insertText(utf8(*character));
  }
}

std::string SimulatedTextInput::textOf(const AXElement& element) const {
  const auto value = accessibility_.attributeValue(element, ax::value);
  const auto* text = value.get<std::string>();
  // A missing value, or one that is not a string, counts as empty text.
  return text ? *text : std::string();
}

std::optional<AXElement> SimulatedTextInput::focusedElement() const {
  auto front = workspace_.frontmostApplication();
  if (!front) return std::nullopt;
  auto application = accessibility_.applicationElement(front->processIdentifier);
  const auto value = accessibility_.attributeValue(application, ax::focusedUIElement);
  const auto* focused = value.get<AXElement>();
  // A focus attribute holding an empty element counts as no focus.
  if (!focused || !*focused) return std::nullopt;
  return *focused;
}

bool SimulatedTextInput::insertText(const std::string& inserted) {
  auto element = focusedElement();
  if (!element) return false;
  // Selections count UTF-16 units, so the text is edited in that form rather than as UTF-8 bytes.
  auto units = text::toUtf16(textOf(*element));
  const auto range =
      clampedSelection(accessibility_.attributeValue(*element, ax::selectedTextRange), std::ssize(units));
  const auto insertedUnits = text::toUtf16(inserted);
  // Replacing {1, 2} in "abcd" with "xy" gives "axyd", and the caret lands at 1 + 2 = 3. An empty
  // selection makes this a plain insertion.
  units.replace(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length), insertedUnits);
  accessibility_.setAttribute(*element, ax::value, text::fromUtf16(units));
  const AXRange caret{range.location + std::ssize(insertedUnits), 0};
  // Set after the text, so the caret never points past the end of the value the element holds.
  accessibility_.setAttribute(*element, ax::selectedTextRange, caret);
  // An element that also reports its selections as a list must not keep the old one there.
  if (!accessibility_.attributeValue(*element, ax::selectedTextRanges).isEmpty()) {
    accessibility_.setAttribute(*element, ax::selectedTextRanges, AXValue::List{AXValue(caret)});
  }
  // Kept up to date when the element reports its length.
  if (!accessibility_.attributeValue(*element, ax::numberOfCharacters).isEmpty()) {
    accessibility_.setAttribute(*element, ax::numberOfCharacters, static_cast<std::int64_t>(units.size()));
  }
  return true;
}

std::optional<std::string> SimulatedTextInput::selectedText() const {
  auto element = focusedElement();
  if (!element) return std::nullopt;
  const std::string text = textOf(*element);
  const auto range = clampedSelection(accessibility_.attributeValue(*element, ax::selectedTextRange),
                                      static_cast<std::int64_t>(text::utf16Length(text)));
  // A slice that cannot be made becomes an empty string, which handle() treats as nothing to copy.
  return text::utf16Slice(text, static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length))
      .value_or(std::string());
}

}  // namespace platform::desktop
