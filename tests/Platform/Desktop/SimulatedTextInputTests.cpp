/*
 * Checks keyboard layouts as lookup tables, then posts key events at a focused text field. The
 * active layout turns a key code into a character or a command, and the edit works on the field's
 * text and selection attributes and on the pasteboard. The fixture's post() waits until the
 * keyboard is idle, so a test can read the result straight away. A field must have the focus
 * first, or the keys change nothing.
 */
#include <gtest/gtest.h>

#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "Platform/Desktop/SimulatedPasteboard.hpp"
#include "tests/support/FocusedTextField.hpp"

namespace simulated_text_input_tests {

namespace {

using namespace platform::desktop;
using testing_support::fieldText;
using testing_support::focusTextField;

constexpr std::uint64_t kCommand = SimulatedTextInput::commandFlag;

KeyEvent press(std::uint16_t code, std::uint64_t flags = 0) { return KeyEvent{KeyEventType::keyDown, code, flags, 7, false}; }

class SimulatedTextInputTest : public ::testing::Test {
 protected:
  void post(const KeyEvent& event) {
    // ASSERT_TRUE leaves only this helper when it fails, not the calling test. Events are handled
    // asynchronously, so without the wait below a test could read the field before the edit.
    ASSERT_TRUE(desktop.keyEventPoster().post(event, EventTapLocation::hid));
    desktop.simulatedKeyboard().waitUntilIdle();
  }
  void setClipboard(const std::string& text) {
    // Clearing first leaves the new text as the only item.
    desktop.pasteboard().clearContents();
    desktop.pasteboard().writeItems({PasteboardItem{{kPlainTextType, text}}});
  }

  SimulatedDesktop desktop;
};

}  // namespace

TEST(KeyboardLayoutsTest, QwertyTableAnswersBothWays) {
  EXPECT_EQ(KeyboardLayouts::qwertyKeyCodeForCharacter(U'v'), 9);
  EXPECT_EQ(KeyboardLayouts::qwertyKeyCodeForCharacter(U'c'), 8);
  EXPECT_EQ(KeyboardLayouts::qwertyKeyCodeForCharacter(U'5'), 23);
  // The table holds lower-case characters only for this letter, so a capital finds no key. Code 36
  // likewise has no character here, though it types a line break in the tests below.
  EXPECT_EQ(KeyboardLayouts::qwertyKeyCodeForCharacter(U'V'), std::nullopt);
  EXPECT_EQ(KeyboardLayouts::qwertyCharacterForKeyCode(47), U'.');
  EXPECT_EQ(KeyboardLayouts::qwertyCharacterForKeyCode(36), std::nullopt);
}

TEST(KeyboardLayoutsTest, LayoutsMoveTheLettersAndNameTheirCommandBehaviour) {
  SimulatedKeyboardLayouts layouts;
  EXPECT_EQ(layouts.keyCodeForCharacter(U'v'), 9);
  EXPECT_EQ(layouts.currentLayoutLocalizedName(), "U.S.");

  layouts.select(SimulatedKeyboardLayout::dvorak());
  EXPECT_EQ(layouts.keyCodeForCharacter(U'v'), 47);
  EXPECT_EQ(layouts.keyCodeForCharacter(U'c'), 34);
  // Under this layout commands move with the letters: v goes from code 9 to 47, and code 9 now
  // means k.
  EXPECT_EQ(layouts.commandCharacterForKeyCode(47), U'v');
  EXPECT_EQ(layouts.commandCharacterForKeyCode(9), U'k');

  layouts.select(SimulatedKeyboardLayout::dvorakQwertyCommand());
  EXPECT_EQ(layouts.currentLayoutLocalizedName(), "Dvorak - QWERTY \u2318");
  // Typing and commands differ here: v is typed with code 47, but Command-V is code 9.
  EXPECT_EQ(layouts.keyCodeForCharacter(U'v'), 47);
  EXPECT_EQ(layouts.commandCharacterForKeyCode(9), U'v');

  layouts.select(SimulatedKeyboardLayout::russian());
  // No key types a Latin v in this layout, so a search by character fails, although code 9 with
  // Command still means v.
  EXPECT_EQ(layouts.keyCodeForCharacter(U'v'), std::nullopt);
  EXPECT_EQ(layouts.characterForKeyCode(9), U'м');
  EXPECT_EQ(layouts.commandCharacterForKeyCode(9), U'v');
}

TEST_F(SimulatedTextInputTest, CommandVReplacesTheSelectionWithThePasteboardString) {
  // The range is a location and a length: 6 skips "Hello " and 5 covers "wörld", where ö counts as
  // one. The pasted text has 5 + 1 + 2 = 8 units, so the caret ends at 6 + 8 = 14.
  auto field = focusTextField(desktop, "TextEdit", "com.apple.TextEdit", "Hello wörld", {6, 5});
  setClipboard("there 🙂");
  post(press(9, kCommand));
  EXPECT_EQ(fieldText(desktop, field), "Hello there 🙂");
  // The caret follows the insertion, in UTF-16 units (the emoji counts two).
  EXPECT_EQ(desktop.simulatedAccessibility().attributeValue(field, ax::selectedTextRange), AXValue(AXRange{14, 0}));
  EXPECT_EQ(desktop.simulatedKeyboard().postedEvents().at(0).location, EventTapLocation::hid);
}

TEST_F(SimulatedTextInputTest, CommandVMovesTheSelectionListToo) {
  auto field = focusTextField(desktop, "TextEdit", "com.apple.TextEdit", "Hello wörld", {6, 5});
  auto& accessibility = desktop.simulatedAccessibility();
  // The list is set by hand to match the single range, so that a paste which moved only one of
  // them would show. The caret belongs at 6 + 5 = 11.
  accessibility.setAttribute(field, ax::selectedTextRanges, AXValue::List{AXValue(AXRange{6, 5})});
  setClipboard("there");
  post(press(9, kCommand));
  // A read of either attribute after the paste sees the caret after the insertion.
  EXPECT_EQ(accessibility.attributeValue(field, ax::selectedTextRange), AXValue(AXRange{11, 0}));
  EXPECT_EQ(accessibility.attributeValue(field, ax::selectedTextRanges), AXValue(AXValue::List{AXValue(AXRange{11, 0})}));
}

TEST_F(SimulatedTextInputTest, ReturnTabAndCharactersTypeAtTheCaret) {
  // The caret sits between a and b. Codes 36, 48 and 0 type a line break, a tab and an a, each
  // after the last, and the old b stays at the end.
  auto field = focusTextField(desktop, "TextEdit", "com.apple.TextEdit", "ab", {1, 0});
  post(press(36));
  post(press(48));
  post(press(0));
  EXPECT_EQ(fieldText(desktop, field), "a\n\tab");
}

TEST_F(SimulatedTextInputTest, CommandCCopiesOnlyANonEmptySelection) {
  auto field = focusTextField(desktop, "TextEdit", "com.apple.TextEdit", "copy me", {5, 2});
  setClipboard("older");
  // Read after setClipboard(), so that only the copy can account for a higher count.
  const long before = desktop.pasteboard().changeCount();
  post(press(8, kCommand));
  EXPECT_EQ(desktop.pasteboard().string(), "me");
  EXPECT_GT(desktop.pasteboard().changeCount(), before);

  // A length of 0 is a bare caret. Copying then leaves both the text and the change count alone,
  // so it does not empty the pasteboard.
  desktop.simulatedAccessibility().setAttribute(field, ax::selectedTextRange, AXRange{3, 0});
  const long afterCopy = desktop.pasteboard().changeCount();
  post(press(8, kCommand));
  EXPECT_EQ(desktop.pasteboard().string(), "me");
  EXPECT_EQ(desktop.pasteboard().changeCount(), afterCopy);
}

TEST_F(SimulatedTextInputTest, CommandKeysFollowTheActiveLayout) {
  auto field = focusTextField(desktop, "TextEdit", "com.apple.TextEdit", "", {0, 0});
  setClipboard("x");
  desktop.simulatedKeyboardLayouts().select(SimulatedKeyboardLayout::dvorak());
  post(press(9, kCommand));  // Command-K on Dvorak: no paste
  EXPECT_EQ(fieldText(desktop, field), "");
  // Code 47 is v in this layout, so the same pasteboard text now goes in.
  post(press(47, kCommand));
  EXPECT_EQ(fieldText(desktop, field), "x");
}

TEST_F(SimulatedTextInputTest, NothingHappensWithoutAFocusedElement) {
  auto application = desktop.launchApplication("Finder", "com.apple.finder");
  // The application is in front but has no focused element. Posting the key still succeeds without
  // effect, while insertText() reports false and selectedText() gives no value instead of an empty
  // string.
  desktop.simulatedWorkspace().activate(application.processIdentifier);
  setClipboard("x");
  post(press(9, kCommand));
  EXPECT_FALSE(desktop.simulatedTextInput().insertText("y"));
  EXPECT_EQ(desktop.simulatedTextInput().selectedText(), std::nullopt);
}

}  // namespace simulated_text_input_tests
