/*
 * Runs the bridge against a simulated desktop and checks the frames that reach a socket client.
 * The fixture launches and bootstraps the bridge and waits until its keyboard tap is on. A test
 * then puts an application with a hand-built accessibility tree in front, and either presses the
 * correction shortcut or sends a push-to-talk start. The assertions take the next frame of the
 * expected type, and the context tests check both the decoded values and the raw JSON.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Desktop/AXTreeBuilder.hpp"
#include "tests/support/SocketBridgeTest.hpp"
#include "tests/TovinMacOSBridge/support/WindowTrees.hpp"

namespace periphery_end_to_end_tests {

namespace {

using namespace platform::desktop;
using namespace tovin;
using testing::HasSubstr;
using testing::Not;
using testing_support::nested;
using testing_support::staticText;

constexpr std::uint16_t kMetaLeft = 55;
constexpr std::uint16_t kBackquote = 50;
// A flagsChanged event names the key but not its direction: the same key code with this bit set is
// a press, and with flags 0 a release.
constexpr std::uint64_t kCommandFlag = 0x100000;

// The bridge over its real Unix socket: push-to-talk in front of an editor or the chat
// application, and the correction shortcut (Command-Backquote) pressed on the simulated keyboard.
class PeripheryEndToEndTest : public testing_support::SocketBridgeTest {
 protected:
  // Keys injected before the tap is enabled would not reach the bridge, so construction ends with
  // a wait for it. EXPECT is used because the ASSERT macros return from the function, which a
  // constructor does not allow.
  PeripheryEndToEndTest() {
    launch();
    bootstrap(bootstrapFrame(true));
    EXPECT_TRUE(testing_support::eventually([&] { return desktop.simulatedKeyboard().enabledTapCount() == 1; }));
  }

  // A front application whose window holds `field`, focused.
  void front(const std::string& name, const std::string& bundleId, AXNode field) {
    frontWindow(name, bundleId, AXNode("AXWindow").child(field.focused()));
  }
  // A front application with `window` as its focused window.
  void frontWindow(const std::string& name, const std::string& bundleId, const AXNode& window) {
    auto application = desktop.launchApplication(name, bundleId);
    desktop.simulatedWorkspace().activate(application.processIdentifier);
    auto& accessibility = desktop.simulatedAccessibility();
    // The application's element has to exist first, because the tree is built under it. The
    // focused window can be set only after that, since it is the root of the finished tree.
    const auto element = accessibility.registerApplication(application.processIdentifier);
    AXTree tree(accessibility, application.processIdentifier, window, element);
    accessibility.setAttribute(element, ax::focusedWindow, tree.root());
  }
  // The context that follows a push-to-talk start, with its frame.
  std::pair<std::string, Context> contextAfterPushToTalk() {
    client->sendFrame(R"({"type":"push_to_talk_start_request"})");
    const auto frame = next(MessageType::contextUpdate);
    // Without a frame the caller gets an empty string and a default context, so its comparisons
    // fail instead of an empty result being decoded.
    if (!frame) return {};
    const auto message = decodeMessage(*frame);
    return {*frame, *message.payloadAs<Context>()};
  }
  void setPasteboard(const std::string& text) {
    desktop.pasteboard().clearContents();
    desktop.pasteboard().writeItems({PasteboardItem{{kPlainTextType, text}}});
  }

  // Plays the four events of a real key combination in order: Command down, Backquote down and up
  // with the Command bit still set, Command up. The get() after each inject waits for that event
  // before the next is sent.
  void pressCorrectionShortcut() {
    auto& keyboard = desktop.simulatedKeyboard();
    keyboard.inject(KeyEvent{KeyEventType::flagsChanged, kMetaLeft, kCommandFlag}).get();
    keyboard.inject(KeyEvent{KeyEventType::keyDown, kBackquote, kCommandFlag}).get();
    keyboard.inject(KeyEvent{KeyEventType::keyUp, kBackquote, kCommandFlag}).get();
    keyboard.inject(KeyEvent{KeyEventType::flagsChanged, kMetaLeft, 0}).get();
  }
};

}  // namespace

TEST_F(PeripheryEndToEndTest, TheShortcutSubmitsExactlyTheSelectedText) {
  // The selection is a location and a length in UTF-16 units. The "n" of "naïve" is at index 9,
  // and the length 8 is five letters, a space and two units for the emoji.
  front("TextEdit", "com.apple.TextEdit",
        AXNode("AXTextArea").text("Il était naïve 🙂 ici").selection({9, 8}).attribute(ax::selectedText, "naïve 🙂"));
  setPasteboard("older");
  pressCorrectionShortcut();
  EXPECT_EQ(next(MessageType::submitCorrection),
            R"({"type":"submit_correction","payload":{"correctedText":"naïve 🙂"}})");
  EXPECT_EQ(desktop.pasteboard().string(), "older");
}

TEST_F(PeripheryEndToEndTest, AnApplicationWithoutSelectedTextIsCopiedFromThroughTheClipboard) {
  // The range {6, 4} covers "wide", but the node has no selectedText attribute, so the text has to
  // come from a copy that temporarily replaces the clipboard.
  front("Notes", "com.apple.Notes", AXNode("AXTextArea").text("Hello wide world").selection({6, 4}));
  setPasteboard("the user's text");
  pressCorrectionShortcut();
  EXPECT_EQ(next(MessageType::submitCorrection), R"({"type":"submit_correction","payload":{"correctedText":"wide"}})");
  // History avoidance is on: the user's clipboard is back.
  EXPECT_TRUE(testing_support::eventually([&] { return desktop.pasteboard().string() == "the user's text"; }));
}

TEST_F(PeripheryEndToEndTest, NothingSelectedSubmitsAnEmptyText) {
  // Here the attribute is present and empty, unlike the case above where it does not exist. The
  // shortcut must still produce a submission, with an empty text.
  front("Notes", "com.apple.Notes", AXNode("AXTextArea").text("Hello").caret(5).attribute(ax::selectedText, ""));
  setPasteboard("the user's text");
  pressCorrectionShortcut();
  EXPECT_EQ(next(MessageType::submitCorrection), R"({"type":"submit_correction","payload":{"correctedText":""}})");
}

TEST_F(PeripheryEndToEndTest, AnEditorsContextCarriesTheTextsOfItsWindow) {
  frontWindow("Visual Studio Code", "com.microsoft.VSCode",
              AXNode("AXWindow").attribute(ax::title, "main.cpp — demo").children({
                  AXNode("AXGroup").children({AXNode("AXRadioButton").attribute(ax::title, "main.cpp"),
                                              AXNode("AXRadioButton").attribute(ax::title, "util.h")}),
                  AXNode("AXOutline").children({AXNode("AXRow").child(staticText("src")),
                                                AXNode("AXRow").child(staticText("main.cpp"))}),
                  AXNode("AXTextArea").text("int x;").caret(6).focused(),
              }));
  const auto [frame, context] = contextAfterPushToTalk();
  // The texts come out sorted and without duplicates: "main.cpp" is both a tab title and an
  // outline row, yet is listed once.
  EXPECT_EQ(context.axTexts, (std::vector<std::string>{"int x;", "main.cpp", "main.cpp — demo", "src", "util.h"}));
  EXPECT_EQ(context.textFieldContent, "int x;");
  // Lists that do not apply to an editor stay unset, and an unset list has no key in the JSON at
  // all.
  EXPECT_FALSE(context.slackUsers);
  EXPECT_FALSE(context.fileNames);
  EXPECT_THAT(frame, HasSubstr(R"("axTexts":["int x;","main.cpp","main.cpp — demo","src","util.h"])"));
  EXPECT_THAT(frame, Not(HasSubstr("slackUsers")));
}

TEST_F(PeripheryEndToEndTest, TheChatApplicationsContextNamesThePartnersInItsSidebar) {
  // The names lie 17 to 19 levels below the page; the decoy above the band is left out.
  frontWindow("Slack", "com.tinyspeck.slackmacgap",
              AXNode("AXWindow").child(AXNode("AXGroup").child(AXNode("AXWebArea").children({
                  nested(17, staticText("Alice Smith")),
                  nested(16, AXNode("AXRow").attribute(ax::description, "Direct message with Bob Jones, 1 unread")),
                  nested(15, staticText("Dora Decoy")),
                  AXNode("AXTextArea").text("hi").caret(2).focused(),
              }))));
  const auto [frame, context] = contextAfterPushToTalk();
  // Bob's name is cut out of the row's description, without the "Direct message with" in front and
  // the unread count behind.
  EXPECT_EQ(context.slackUsers, (std::vector<std::string>{"Alice Smith", "Bob Jones"}));
  EXPECT_FALSE(context.axTexts);
  EXPECT_THAT(frame, HasSubstr(R"("slackUsers":["Alice Smith","Bob Jones"])"));
  EXPECT_THAT(frame, Not(HasSubstr("axTexts")));
}

TEST_F(PeripheryEndToEndTest, AChatApplicationShowingNoNamesGivesAnEmptyList) {
  frontWindow("Slack", "com.tinyspeck.slackmacgap", AXNode("AXWindow").child(AXNode("AXTextArea").text("").focused()));
  const auto [frame, context] = contextAfterPushToTalk();
  // An empty list is different from an unset one: the comparison fails for an unset optional, and
  // the frame has to carry the key with [].
  EXPECT_EQ(context.slackUsers, std::vector<std::string>{});
  EXPECT_THAT(frame, HasSubstr(R"("slackUsers":[])"));
}

}  // namespace periphery_end_to_end_tests
