#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "Platform/Desktop/AXTreeBuilder.hpp"
#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "TovinMacOSBridge/AppComponents.hpp"
#include "TovinMacOSBridge/AppDelegate.hpp"
#include "TovinMacOSBridge/Accessibility/ContextGatherer.hpp"
#include "TovinMacOSBridge/Keyboard/KeyboardManager.hpp"
#include "TovinMacOSBridge/Messages/UnixSocketTransport.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/SocketClient.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/TovinMacOSBridge/support/WindowTrees.hpp"

namespace {

using namespace platform::desktop;
using namespace tovin;
using testing::HasSubstr;
using testing::Not;
using testing_support::nested;
using testing_support::SocketClient;
using testing_support::staticText;

constexpr std::uint16_t kMetaLeft = 55;
constexpr std::uint16_t kBackquote = 50;
constexpr std::uint64_t kCommandFlag = 0x100000;

constexpr const char* bootstrapFrame =
    R"({"type":"bootstrap","payload":{"timestamp":"t","sessionId":"s1","version":"2.0","config":{"deepContext":false,)"
    R"("shortcuts":[],"lockShortcuts":[],"pasteLastShortcut":"","cancelShortcut":"","correctionsEnabled":true,)"
    R"("avoidClipboardHistory":true,"muteBackgroundAudio":false,"fileTaggingEnabled":false,"offlineModeEnabled":false}}})";

// The standard gatherer as the application delegate sees it.
class GathererComponent final : public IContextGatherer {
 public:
  explicit GathererComponent(std::shared_ptr<ContextGatherer> gatherer) : gatherer_(std::move(gatherer)) {}
  ContextTask getContext(bool app, bool axTexts) override { return gatherer_->getContext(app, axTexts); }
  void cancelGatherings() override { gatherer_->cancelGatherings(); }
  void setOnContextUpdate(std::function<void(const Context&)> callback) override {
    gatherer_->onContextUpdate = std::move(callback);
  }

 private:
  std::shared_ptr<ContextGatherer> gatherer_;
};

// The bridge in-process with its standard components on a simulated desktop, talked to over its
// real Unix socket: push-to-talk in front of an editor or the chat application, and the
// correction shortcut (Command-Backquote) pressed on the simulated keyboard.
class PeripheryEndToEndTest : public ::testing::Test {
 protected:
  PeripheryEndToEndTest() {
    auto components = AppComponents::standard(main.loop(), desktop);
    components.transport = [this] { return std::make_unique<UnixSocketTransport>(main.loop(), socketPath()); };
    components.contextGatherer = [this] {
      auto gatherer = std::make_shared<ContextGatherer>(desktop, main.loop());
      gathererAlive = gatherer;
      return std::make_shared<GathererComponent>(gatherer);
    };
    components.keyboardManager = [this] {
      auto manager = std::make_shared<KeyboardManager>(main.loop(), desktop.keyboardEventTap(), desktop.accessibility());
      keyboardManager = manager;
      return manager;
    };
    AppDelegate::Options options;
    options.output = &output;
    options.terminateApplication = [] {};
    main.loop().sync([&] {
      delegate = AppDelegate::create(main.loop(), desktop, std::move(components), options);
      delegate->applicationDidFinishLaunching();
    });
    // The broker starts its listener in the background: connect once it listens.
    EXPECT_TRUE(testing_support::eventually([&] {
      try {
        client.emplace(socketPath());
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    client->sendFrame(bootstrapFrame);
    EXPECT_TRUE(next(MessageType::bootstrapAck));
    EXPECT_TRUE(testing_support::eventually(
        [&] { return main.loop().sync([&] { return keyboardManager->globalTap()->isRunning(); }); }));
  }

  ~PeripheryEndToEndTest() override {
    client.reset();
    std::weak_ptr<AppDelegate> weak = delegate;
    main.loop().sync([&] {
      delegate->applicationWillTerminate();
      delegate.reset();
      keyboardManager.reset();
    });
    // Termination joined the delegate's and the gatherer's jobs; a paste still waiting on the
    // loop may hold the delegate until its next turn.
    testing_support::eventually([&] { return weak.expired() && gathererAlive.expired(); });
  }

  std::string socketPath() const { return (home.path() / "bridge.sock").string(); }

  std::optional<std::string> next(MessageType type) {
    while (auto frame = client->readFrame()) {
      if (decodeMessage(*frame).type == type) return frame;
    }
    return std::nullopt;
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
    const auto element = accessibility.registerApplication(application.processIdentifier);
    AXTree tree(accessibility, application.processIdentifier, window, element);
    accessibility.setAttribute(element, ax::focusedWindow, tree.root());
  }
  // The context that follows a push-to-talk start, with its frame.
  std::pair<std::string, Context> contextAfterPushToTalk() {
    client->sendFrame(R"({"type":"push_to_talk_start_request"})");
    const auto frame = next(MessageType::contextUpdate);
    if (!frame) return {};
    const auto message = decodeMessage(*frame);
    return {*frame, *message.payloadAs<Context>()};
  }
  void setPasteboard(const std::string& text) {
    desktop.pasteboard().clearContents();
    desktop.pasteboard().writeItems({PasteboardItem{{kPlainTextType, text}}});
  }

  void pressCorrectionShortcut() {
    auto& keyboard = desktop.simulatedKeyboard();
    keyboard.inject(KeyEvent{KeyEventType::flagsChanged, kMetaLeft, kCommandFlag}).get();
    keyboard.inject(KeyEvent{KeyEventType::keyDown, kBackquote, kCommandFlag}).get();
    keyboard.inject(KeyEvent{KeyEventType::keyUp, kBackquote, kCommandFlag}).get();
    keyboard.inject(KeyEvent{KeyEventType::flagsChanged, kMetaLeft, 0}).get();
  }

  testing_support::TemporaryHome home;
  SimulatedDesktop desktop;
  testing_support::LoopThread main;
  std::ostringstream output;  // main loop only
  std::shared_ptr<KeyboardManager> keyboardManager;  // main loop only
  std::shared_ptr<AppDelegate> delegate;
  std::weak_ptr<ContextGatherer> gathererAlive;
  std::optional<SocketClient> client;
};

}  // namespace

TEST_F(PeripheryEndToEndTest, TheShortcutSubmitsExactlyTheSelectedText) {
  front("TextEdit", "com.apple.TextEdit",
        AXNode("AXTextArea").text("Il était naïve 🙂 ici").selection({9, 8}).attribute(ax::selectedText, "naïve 🙂"));
  setPasteboard("older");
  pressCorrectionShortcut();
  EXPECT_EQ(next(MessageType::submitCorrection),
            R"({"type":"submit_correction","payload":{"correctedText":"naïve 🙂"}})");
  EXPECT_EQ(desktop.pasteboard().string(), "older");
}

TEST_F(PeripheryEndToEndTest, AnApplicationWithoutSelectedTextIsCopiedFromThroughTheClipboard) {
  front("Notes", "com.apple.Notes", AXNode("AXTextArea").text("Hello wide world").selection({6, 4}));
  setPasteboard("the user's text");
  pressCorrectionShortcut();
  EXPECT_EQ(next(MessageType::submitCorrection), R"({"type":"submit_correction","payload":{"correctedText":"wide"}})");
  // History avoidance is on: the user's clipboard is back.
  EXPECT_TRUE(testing_support::eventually([&] { return desktop.pasteboard().string() == "the user's text"; }));
}

TEST_F(PeripheryEndToEndTest, NothingSelectedSubmitsAnEmptyText) {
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
  EXPECT_EQ(context.axTexts, (std::vector<std::string>{"int x;", "main.cpp", "main.cpp — demo", "src", "util.h"}));
  EXPECT_EQ(context.textFieldContent, "int x;");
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
  EXPECT_EQ(context.slackUsers, (std::vector<std::string>{"Alice Smith", "Bob Jones"}));
  EXPECT_FALSE(context.axTexts);
  EXPECT_THAT(frame, HasSubstr(R"("slackUsers":["Alice Smith","Bob Jones"])"));
  EXPECT_THAT(frame, Not(HasSubstr("axTexts")));
}

TEST_F(PeripheryEndToEndTest, AChatApplicationShowingNoNamesGivesAnEmptyList) {
  frontWindow("Slack", "com.tinyspeck.slackmacgap", AXNode("AXWindow").child(AXNode("AXTextArea").text("").focused()));
  const auto [frame, context] = contextAfterPushToTalk();
  EXPECT_EQ(context.slackUsers, std::vector<std::string>{});
  EXPECT_THAT(frame, HasSubstr(R"("slackUsers":[])"));
}
