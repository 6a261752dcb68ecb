#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "Platform/Desktop/AXTreeBuilder.hpp"
#include "TovinMacOSBridge/Accessibility/SelectedTextReader.hpp"
#include "tests/support/InsertionHarness.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace selected_text_reader_tests {

namespace {

using namespace platform::desktop;
using namespace std::chrono_literals;
using tovin::SelectedTextContext;
using tovin::SelectedTextReader;

// The reader on its own background thread, the clipboard fallback on a main loop whose clock
// only the test moves.
class SelectedTextReaderTest : public ::testing::Test, public testing_support::SimulatedInsertionDesktop {
 protected:
  // A front application whose window holds `field`, focused.
  RunningApplication front(const std::string& name, const std::string& bundleId, AXNode field) {
    auto application = desktop.launchApplication(name, bundleId);
    desktop.simulatedWorkspace().activate(application.processIdentifier);
    AXTree(desktop.simulatedAccessibility(), application.processIdentifier, AXNode("AXWindow").child(field.focused()),
           desktop.simulatedAccessibility().registerApplication(application.processIdentifier));
    return application;
  }
  void setPasteboard(const std::string& text) {
    desktop.pasteboard().clearContents();
    desktop.pasteboard().writeItems({PasteboardItem{{kPlainTextType, text}}});
  }

  // Runs the reader on another thread, moving the loop's clock until it answers.
  SelectedTextContext read() {
    auto outcome = std::async(std::launch::async, [this] { return reader.getSelectedText(); });
    while (outcome.wait_for(0s) != std::future_status::ready) time.advance(5ms, 5ms);
    return outcome.get();
  }
  std::size_t keyPresses() { return desktop.simulatedKeyboard().postedEvents().size(); }

  std::shared_ptr<tovin::Clipboard> clipboard =
      std::make_shared<tovin::Clipboard>(loop.loop(), desktop.pasteboard(), keyboard, logger);
  std::ostringstream output;  // the reader's thread only, read once it has answered
  SelectedTextReader reader{desktop.workspace(), desktop.accessibility(), loop.loop(), clipboard, output};
};

}  // namespace

TEST_F(SelectedTextReaderTest, ReadsTheSelectionThroughAccessibilityWithoutTouchingTheClipboard) {
  front("TextEdit", "com.apple.TextEdit",
        AXNode("AXTextArea").text("Hello wide world").selection({6, 4}).attribute(ax::selectedText, "wide"));
  setPasteboard("older");
  const auto changeCount = desktop.pasteboard().changeCount();
  EXPECT_EQ(read(), (SelectedTextContext{"wide", "com.apple.TextEdit"}));
  EXPECT_EQ(keyPresses(), 0u);
  EXPECT_EQ(desktop.pasteboard().changeCount(), changeCount);
  EXPECT_EQ(output.str(), "");
}

TEST_F(SelectedTextReaderTest, CopiesTheSelectionWhenAccessibilityShowsNone) {
  // The field exposes no selected text: Command-C copies it, and the user's clipboard comes back.
  front("Notes", "com.apple.Notes", AXNode("AXTextArea").text("Hello wide world").selection({0, 5}));
  setPasteboard("the user's text");
  EXPECT_EQ(read(), (SelectedTextContext{"Hello", "com.apple.Notes"}));
  EXPECT_EQ(keyPresses(), 2u);  // Command-C down and up
  EXPECT_EQ(desktop.pasteboard().string(), "the user's text");
  EXPECT_EQ(output.str(), "Unable to get selected text: -25205\n");
}

TEST_F(SelectedTextReaderTest, NothingCopiedGivesAnEmptyTextNotTheOlderClipboard) {
  front("Notes", "com.apple.Notes", AXNode("AXTextArea").text("Hello").caret(2).attribute(ax::selectedText, ""));
  setPasteboard("the user's text");
  EXPECT_EQ(read(), (SelectedTextContext{"", "com.apple.Notes"}));
  EXPECT_EQ(keyPresses(), 2u);
  EXPECT_EQ(desktop.pasteboard().string(), "the user's text");
  EXPECT_EQ(output.str(), "");  // an empty selection is a successful read
}

TEST_F(SelectedTextReaderTest, WithoutTrustReportsTheFocusReadAndGivesNothing) {
  front("TextEdit", "com.apple.TextEdit", AXNode("AXTextArea").text("Hello").selection({0, 5}));
  desktop.simulatedAccessibility().setTrusted(false);
  // The bundle id falls back to the front application; the copy fails in the key simulator.
  EXPECT_EQ(read(), (SelectedTextContext{"", "com.apple.TextEdit"}));
  EXPECT_EQ(keyPresses(), 0u);
  EXPECT_EQ(output.str(), "Unable to get focused window: -25211\n");
}

TEST_F(SelectedTextReaderTest, BundleIdComesFromTheFocusedApplicationOrTheFrontOne) {
  auto& accessibility = desktop.simulatedAccessibility();
  const auto mail = front("Mail", "com.apple.mail", AXNode("AXTextArea").text("x").attribute(ax::selectedText, "x"));
  // The focus stays in Mail while another application comes to the front.
  const auto other = desktop.launchApplication("Other", "com.example.other");
  desktop.simulatedWorkspace().activate(other.processIdentifier);
  EXPECT_EQ(reader.getBundleID(), "com.apple.mail");

  // A focused application whose process id cannot be read: no bundle id, no fallback.
  accessibility.setAttribute(accessibility.systemWideElement(), ax::focusedApplication,
                             accessibility.applicationElement(999999));
  EXPECT_EQ(reader.getBundleID(), "");

  // No focused application at all: the front application's.
  accessibility.focus({});
  EXPECT_EQ(reader.getBundleID(), "com.example.other");
  EXPECT_EQ(reader.getSelectedTextByAX(""), "");
  EXPECT_EQ(output.str(), "");
  (void)mail;
}

}  // namespace selected_text_reader_tests
