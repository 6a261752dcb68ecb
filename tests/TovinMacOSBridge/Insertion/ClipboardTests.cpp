/*
 * Runs Clipboard against a simulated desktop on a clock that the test moves by hand, so waits can
 * be checked to the millisecond. A test starts an operation with time.start(), lets ready work run
 * with settle(), moves the clock with advance() and takes the result from the future. Along the
 * way it compares the pasteboard's items, the text of the focused field and the log. SetUp() first
 * puts a two-item user clipboard in place, because the main rule under test is that it comes back
 * after a paste, a failure or a copied selection while history avoidance is on.
 */
#include <gtest/gtest.h>

#include "Platform/Desktop/SimulatedPasteboard.hpp"
#include "TovinMacOSBridge/Insertion/Clipboard.hpp"
#include "tests/support/FocusedTextField.hpp"
#include "tests/support/InsertionHarness.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace clipboard_tests {

namespace {

using namespace platform::desktop;
using namespace std::chrono_literals;
using tovin::Clipboard;
using Items = std::vector<PasteboardItem>;

// An image with its file name, and a second item holding a string and rich text.
const Items kUserClipboard = {
    PasteboardItem{{"public.png", std::string("\x89PNG\r\n\x1a\n\0\x01", 10)}, {"public.file-url", "file:///a.png"}},
    PasteboardItem{{kPlainTextType, "the user's text"}, {"public.rtf", "{\\rtf1 the user's text}"}},
};

// The harness base supplies desktop, loop, time, keyboard and logger. Bases are built before
// members, so the clipboard below can be constructed from them.
class ClipboardTest : public ::testing::Test, public testing_support::SimulatedInsertionDesktop {
 protected:
  void SetUp() override {
    // The caret range {5, 0} lies right after the five characters of "Say: ", so a paste appends
    // and the field reads "Say: hello".
    field = testing_support::focusTextField(desktop, "TextEdit", "com.apple.TextEdit", "Say: ", {5, 0});
    setPasteboard(kUserClipboard);
  }

  // Clears before writing, as an application does when it copies; called in the middle of a paste,
  // it stands for a copy made by the user.
  void setPasteboard(const Items& items) {
    desktop.pasteboard().clearContents();
    desktop.pasteboard().writeItems(items);
  }
  Items pasteboardItems() { return desktop.pasteboard().items(); }
  std::string text() { return testing_support::fieldText(desktop, field); }
  std::string log() { return testing_support::readFile(logger.logFileURL().value()); }
  bool logged(const std::string& line) { return log().find(line) != std::string::npos; }
  std::size_t postedCount() { return desktop.simulatedKeyboard().postedEvents().size(); }

  // Test-side actions that press a key, as the paste applier's commands do.
  std::function<platform::Awaitable<void>()> press(void (tovin::KeyboardSimulator::*key)()) {
    // The captures live in the function object and not in the coroutine frame, so the function has
    // to outlive the awaitable it returns.
    return [this, key]() -> platform::Awaitable<void> {
      (keyboard.*key)();
      // Makes the lambda a coroutine; the key press above is a plain call with no awaitable to
      // return.
      co_return;
    };
  }

  Clipboard clipboard{loop.loop(), desktop.pasteboard(), keyboard, logger};
  AXElement field;
};

}  // namespace

TEST_F(ClipboardTest, PasteMarksItsTextAndRestoresEveryItemAndTypeAfterTheSettleTime) {
  auto done = time.start(clipboard.paste("hello"));
  time.settle();
  EXPECT_EQ(text(), "Say: hello");
  const Items marked = {PasteboardItem{{kPlainTextType, "hello"},
                                       {Clipboard::transient, ""},
                                       {Clipboard::concealed, ""},
                                       {Clipboard::generated, ""}}};
  EXPECT_EQ(pasteboardItems(), marked);

  // The restore is due exactly 750 ms after the paste: the marked text is still there at 749 ms,
  // the user's items 1 ms later.
  time.advance(749ms);
  EXPECT_EQ(pasteboardItems(), marked);
  time.advance(1ms);
  EXPECT_NO_THROW(done.get());
  EXPECT_EQ(pasteboardItems(), kUserClipboard);
  EXPECT_TRUE(clipboard.didEverPasteThisRun());
}

TEST_F(ClipboardTest, WithoutHistoryAvoidanceThePlainTextStaysAndNothingIsRestored) {
  clipboard.setAvoidHistory(false);
  auto done = time.start(clipboard.paste("hello"));
  time.finish(done);
  EXPECT_EQ(text(), "Say: hello");
  // Two seconds go well past the 750 ms at which a restore would come, so a late one would show
  // here.
  time.advance(2s);
  EXPECT_EQ(pasteboardItems(), (Items{PasteboardItem{{kPlainTextType, "hello"}}}));
}

TEST_F(ClipboardTest, AnEmptyPasteTouchesNeitherPasteboardNorKeyboard) {
  // The count is compared and not just the items, since a write followed by a restore would leave
  // equal items behind.
  const long count = desktop.pasteboard().changeCount();
  auto done = time.start(clipboard.paste(""));
  time.settle();
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(desktop.pasteboard().changeCount(), count);
  EXPECT_EQ(postedCount(), 0u);
  EXPECT_TRUE(logged("Clipboard: Skipping paste - empty text"));
  EXPECT_FALSE(clipboard.didEverPasteThisRun());
}

TEST_F(ClipboardTest, SegmentsPasteInOrderWithTheirActionsUnderOneRestore) {
  // The middle segment has an action but no text: its paste is skipped, yet its Return still goes
  // out, which is the newline in "a\t\nb".
  std::vector<Clipboard::Segment> segments{{"a", press(&tovin::KeyboardSimulator::tab)},
                                           {"", press(&tovin::KeyboardSimulator::enter)},
                                           {"b", nullptr}};
  auto done = time.start(clipboard.pasteMultipleWithActions(std::move(segments)));
  time.settle();
  // Command-V for "a", then the 100 ms settle time before its Tab.
  EXPECT_EQ(text(), "Say: a");
  time.advance(99ms);
  EXPECT_EQ(text(), "Say: a");
  // At 100 ms the Tab is pressed. The empty segment has no paste to settle, so Return and the
  // paste of "b" follow at the same instant.
  time.advance(1ms);
  EXPECT_EQ(text(), "Say: a\t\nb");
  EXPECT_NE(pasteboardItems(), kUserClipboard);  // still inside the bracket
  // The last segment has no action but gets its 100 ms as well, so the restore comes 200 ms after
  // the start.
  time.advance(100ms);
  EXPECT_NO_THROW(done.get());
  EXPECT_EQ(pasteboardItems(), kUserClipboard);
  EXPECT_TRUE(logged("Clipboard: Processing segment 2/3 (length: 0)"));
  EXPECT_TRUE(logged("Clipboard: Skipping empty segment 2"));
}

TEST_F(ClipboardTest, AFailingKeyPressEndsTheOperationAndRestoresTheClipboard) {
  desktop.simulatedAccessibility().setTrusted(false);
  auto done = time.start(clipboard.paste("hello"));
  time.settle();
  // No time has been advanced, so a failure must restore at once, without the 750 ms wait, and
  // still reach the caller through get().
  EXPECT_THROW(done.get(), tovin::KeyboardSimulator::SimulatorError);
  EXPECT_EQ(pasteboardItems(), kUserClipboard);
  EXPECT_EQ(text(), "Say: ");
  EXPECT_TRUE(logged("Clipboard: Operation failed, restoring clipboard: "
                     "Accessibility permissions required for keyboard simulation"));
}

TEST_F(ClipboardTest, AUserCopyDuringTheWaitSurvivesTheRestore) {
  auto done = time.start(clipboard.paste("hello"));
  time.settle();
  EXPECT_EQ(text(), "Say: hello");
  time.advance(300ms);
  const Items userCopy = {PasteboardItem{{kPlainTextType, "copied meanwhile"}}};
  setPasteboard(userCopy);
  // 300 + 450 ms reach the 750 ms restore point, where the newer copy has to be left in place.
  time.advance(450ms);
  EXPECT_NO_THROW(done.get());
  EXPECT_EQ(pasteboardItems(), userCopy);
  EXPECT_TRUE(logged("Clipboard changed during the operation"));
}

TEST_F(ClipboardTest, OperationsAskedAtOnceRunOneAfterTheOther) {
  auto first = time.start(clipboard.paste("one "));
  auto copied = time.start(clipboard.copy("two"));
  auto second = time.start(clipboard.paste("three"));
  time.settle();
  EXPECT_EQ(text(), "Say: one ");
  // The copy waits: it must not replace the text the front application is about to read.
  time.advance(700ms);
  EXPECT_EQ(desktop.pasteboard().string(), "one ");
  EXPECT_EQ(copied.wait_for(0s), std::future_status::timeout);

  // 700 + 50 ms end the first paste. The waiting copy and the Command-V of the second paste then
  // run at that same instant, so "three" is already in the field.
  time.advance(50ms);
  EXPECT_NO_THROW(first.get());
  EXPECT_NO_THROW(copied.get());
  EXPECT_EQ(text(), "Say: one three");
  time.finish(second);
  // The second paste backed up what the copy wrote, and put it back.
  EXPECT_EQ(desktop.pasteboard().string(), "two");
  // The concealed marker came with the copy, so the backup has to keep marker types as well as the
  // text.
  EXPECT_EQ(pasteboardItems().at(0).count(Clipboard::concealed), 1u);
}

TEST_F(ClipboardTest, CopyMarksItsTextOnlyWhileHistoryAvoidanceIsOn) {
  auto marked = time.start(clipboard.copy("secret"));
  time.finish(marked);
  EXPECT_EQ(pasteboardItems(), (Items{PasteboardItem{{kPlainTextType, "secret"},
                                                     {Clipboard::transient, ""},
                                                     {Clipboard::concealed, ""},
                                                     {Clipboard::generated, ""}}}));
  clipboard.setAvoidHistory(false);
  auto plain = time.start(clipboard.copy("open"));
  time.finish(plain);
  EXPECT_EQ(pasteboardItems(), (Items{PasteboardItem{{kPlainTextType, "open"}}}));
  // Copying only writes the pasteboard; it presses no key in either mode.
  EXPECT_EQ(postedCount(), 0u);
}

TEST_F(ClipboardTest, CopySelectionReturnsTheSelectionAndPutsTheUserClipboardBack) {
  // Location 0 and length 3 select "Say" out of "Say: ".
  desktop.simulatedAccessibility().setAttribute(field, ax::selectedTextRange, AXRange{0, 3});
  auto copied = time.start(clipboard.copySelection());
  EXPECT_EQ(time.finish(copied), "Say");
  EXPECT_EQ(pasteboardItems(), kUserClipboard);

  clipboard.setAvoidHistory(false);
  auto kept = time.start(clipboard.copySelection());
  EXPECT_EQ(time.finish(kept), "Say");
  // Without history avoidance the user's items are not put back, so the selection stays on the
  // pasteboard.
  EXPECT_EQ(desktop.pasteboard().string(), "Say");
}

TEST_F(ClipboardTest, CopySelectionWithNothingSelectedFailsInsteadOfReturningAnOlderString) {
  auto copied = time.start(clipboard.copySelection());
  // Caught by hand so that the kind and the message can be checked. The fixture's caret has length
  // 0, so Command-C finds nothing to copy.
  try {
    time.finish(copied);
    FAIL() << "an empty selection returned the pasteboard's older string";
  } catch (const Clipboard::Error& error) {
    EXPECT_EQ(error.kind(), Clipboard::ErrorCase::copyFailed);
    EXPECT_STREQ(error.what(), "Failed to copy to clipboard");
  }
  EXPECT_EQ(pasteboardItems(), kUserClipboard);
  EXPECT_TRUE(logged("Clipboard: Copy failed - nothing was copied"));
}

TEST_F(ClipboardTest, CopySelectionFailsWhenTheApplicationCopiedNoText) {
  // An application whose selection is an image: Command-C puts only image data on the pasteboard.
  desktop.simulatedKeyboard().setReceiver([this](const KeyEvent& event) {
    // Key code 8 is C on the US layout, and only its key-down counts, so one press makes one copy.
    // The first user item has an image and a file URL but no plain text.
    if (event.type == KeyEventType::keyDown && event.keyCode == 8) setPasteboard({kUserClipboard[0]});
  });
  auto copied = time.start(clipboard.copySelection());
  EXPECT_THROW(time.finish(copied), Clipboard::Error);
  // The message differs from the one for an empty selection: here something was copied, only
  // without text.
  EXPECT_TRUE(logged("Clipboard: Copy failed - no text in clipboard"));
  EXPECT_EQ(pasteboardItems(), kUserClipboard);
}

}  // namespace clipboard_tests
