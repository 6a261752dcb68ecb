/*
 * Sends protocol messages over a Unix socket to a whole bridge running in this process, and checks
 * what ends up in the field, on the pasteboard and in the answers. The test plays the main
 * application: bootstrap() passes the configuration, paste() asks for an insertion and pasteAck()
 * waits for the result. The bridge works on a loop thread with a manual clock, so its delays pass
 * only when next(), fieldBecomes() or a direct call moves time. A key receiver records the
 * pasteboard at each Command-V, behind a mutex because the test reads the records from its own
 * thread.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "Platform/Desktop/SimulatedPasteboard.hpp"
#include "TovinMacOSBridge/AppComponents.hpp"
#include "TovinMacOSBridge/AppDelegate.hpp"
#include "TovinMacOSBridge/Insertion/Clipboard.hpp"
#include "TovinMacOSBridge/Messages/UnixSocketTransport.hpp"
#include "TovinMacOSBridge/Types.hpp"
#include "tests/support/FocusedTextField.hpp"
#include "tests/support/InsertionHarness.hpp"
#include "tests/support/SocketClient.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace insertion_over_socket_tests {

namespace {

using namespace platform::desktop;
using namespace std::chrono_literals;
using tovin::Clipboard;
using tovin::Message;
using tovin::MessageType;
using Items = std::vector<PasteboardItem>;

// The explicit length of 10 keeps the PNG bytes whole, since the NUL in ninth place would
// otherwise end the string.
const Items kImageAndString = {
    PasteboardItem{{"public.png", std::string("\x89PNG\r\n\x1a\n\0\x02", 10)}, {"public.tiff", "II*\0"}},
    PasteboardItem{{kPlainTextType, "before"}},
};

// One marker type on one item is enough; an empty list has none.
bool hasMarkers(const Items& items) {
  for (const auto& item : items) {
    if (item.count(Clipboard::transient) || item.count(Clipboard::concealed) || item.count(Clipboard::generated)) {
      return true;
    }
  }
  return false;
}

// The bridge in-process with the components of the executable on a simulated desktop, its
// socket in a temporary folder and the main application played by a socket client. Time is a
// manual clock, moved by the test.
class InsertionOverSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto components = tovin::AppComponents::standard(loop.loop(), desktop);
    // Replaces only the transport among the standard components, so that the bridge listens at the
    // very path the client connects to.
    components.transport = [this] { return std::make_unique<tovin::UnixSocketTransport>(loop.loop(), socketPath()); };
    tovin::AppDelegate::Options options;
    options.output = &output;
    options.terminateApplication = [] {};
    // The delegate is created and started on the loop. sync() returns after the lambda has run, so
    // capturing the locals by reference holds.
    loop.loop().sync([&] {
      delegate = tovin::AppDelegate::create(loop.loop(), desktop, std::move(components), options);
      delegate->applicationDidFinishLaunching();
    });
    // The client can connect only once the socket file exists, and startup goes on after the call
    // above returns. A failed ASSERT in SetUp() skips the test body, but TearDown() still runs.
    ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(socketPath()); }));
    ASSERT_TRUE(testing_support::eventually([&] { return loop.loop().sync([&] { return delegate->isBrokerInitialized(); }); }));
    client.emplace(socketPath());
    // What the pasteboard held each time the front application received Command-V.
    desktop.simulatedKeyboard().setReceiver([this](const KeyEvent& event) {
      // A key-down with Command held is recorded whatever its key code; the requests sent here use
      // no Command shortcut but Command-V.
      if (event.type != KeyEventType::keyDown || !(event.flags & SimulatedTextInput::commandFlag)) return;
      std::lock_guard lock(mutex);
      atCommandV.push_back(desktop.pasteboard().items());
    });
  }

  void TearDown() override {
    client.reset();
    // Taken before the reset, to notice when the last owner has let go of the delegate.
    std::weak_ptr<tovin::AppDelegate> weak = delegate;
    loop.loop().sync([&] {
      delegate->applicationWillTerminate();
      delegate.reset();
    });
    // Pending work may still own the delegate after the reset. This waits up to 10000 naps of 1
    // ms, at least ten real seconds, because the loop and desktop are destroyed once TearDown() is
    // over.
    for (int i = 0; i < 10000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  }

  std::string socketPath() const { return (folder.path() / "bridge.sock").string(); }

  void bootstrap(bool avoidClipboardHistory) {
    tovin::BridgeConfig config;
    config.avoidClipboardHistory = avoidClipboardHistory;
    send(Message{MessageType::bootstrap, std::nullopt, tovin::BootstrapPayload{"t", "s1", "1.0", config}});
    // A test sends its paste only after the bridge has answered the configuration. On failure
    // ASSERT_TRUE leaves this helper, not the calling test.
    ASSERT_TRUE(next(MessageType::bootstrapAck));
  }

  void send(const Message& message) { client->sendFrame(tovin::encodeMessage(message)); }
  void paste(const std::string& text) { send(Message{MessageType::paste, std::nullopt, text}); }

  // The next message of `type` from the bridge, moving time while waiting; others are kept.
  std::optional<Message> next(MessageType type, platform::Duration limit = 30s) {
    // At most 30 s of simulated time in 5 ms steps, which is 6000 rounds. Each round first drains
    // the frames already received, then moves time.
    for (platform::Duration spent{}; spent < limit; spent += 5ms) {
      while (auto frame = client->readFrame(0s)) {
        Message message = tovin::decodeMessage(*frame);
        if (message.type == type) return message;
        // Kept by type only and not searched again: a message that arrives while another type is
        // awaited cannot be fetched by a later next().
        others.push_back(message.type);
      }
      time.advance(5ms, 5ms);
    }
    return std::nullopt;
  }

  // The paste's answer: its success flag, checked to carry no id.
  std::optional<bool> pasteAck() {
    auto ack = next(MessageType::pasteAck);
    // Without an answer the result is nullopt, which equals neither true nor false, so a missing
    // answer fails both kinds of check.
    if (!ack) return std::nullopt;
    EXPECT_FALSE(ack->id);
    return ack->payloadAs<tovin::PasteAckPayload>()->success;
  }

  // Moves time until the field holds `expected`.
  bool fieldBecomes(const AXElement& field, const std::string& expected) {
    // Looks before it moves time, so it stops at the first step that shows the text. 2000 steps of
    // 5 ms give up after 10 simulated seconds.
    for (int step = 0; step < 2000; ++step) {
      if (testing_support::fieldText(desktop, field) == expected) return true;
      time.advance(5ms, 5ms);
    }
    return false;
  }

  // Returns a copy made under the lock, so the caller can examine it without holding the mutex.
  std::vector<Items> pasteboardsAtCommandV() {
    std::lock_guard lock(mutex);
    return atCommandV;
  }

  testing_support::TemporaryHome home;
  testing_support::TemporaryFolder folder;
  // Members are built in this order and destroyed in reverse: the loop, the desktop and the time
  // helper all take the clock, so it has to come before them.
  platform::ManualClock clock;
  testing_support::LoopThread loop{clock};
  SimulatedDesktop desktop{clock};
  testing_support::ManualTime time{clock, loop, desktop};
  std::ostringstream output;  // written on the loop only
  std::shared_ptr<tovin::AppDelegate> delegate;
  std::optional<testing_support::SocketClient> client;
  std::vector<MessageType> others;
  std::mutex mutex;
  std::vector<Items> atCommandV;
};

}  // namespace

TEST_F(InsertionOverSocketTest, PasteWithTabEnterAndWaitCommandsGivesExactlyTheFieldText) {
  auto field = testing_support::focusTextField(desktop, "Code", "com.microsoft.VSCode", "> ", {2, 0});
  bootstrap(true);
  // WAIT_200 and the lowercase wait at the end are both commands, so they take time without
  // leaving a character in the field.
  paste("Hello<|TAB|>world<|ENTER|><|WAIT_200|>done<|wait|>");
  EXPECT_EQ(pasteAck(), true);
  EXPECT_EQ(testing_support::fieldText(desktop, field), "> Hello\tworld\ndone");
}

TEST_F(InsertionOverSocketTest, AClipboardOfAnImageAndAStringComesBackWithIdenticalTypes) {
  auto field = testing_support::focusTextField(desktop, "TextEdit", "com.apple.TextEdit", "", {0, 0});
  bootstrap(true);
  desktop.pasteboard().clearContents();
  desktop.pasteboard().writeItems(kImageAndString);
  paste("word");
  EXPECT_EQ(pasteAck(), true);
  EXPECT_EQ(testing_support::fieldText(desktop, field), "word");
  // Read right after the answer, so the bridge has to restore the clipboard before it acknowledges
  // the paste.
  EXPECT_EQ(desktop.pasteboard().items(), kImageAndString);
}

TEST_F(InsertionOverSocketTest, MarkerTypesAppearOnlyWithHistoryAvoidance) {
  for (const bool avoid : {true, false}) {
    SCOPED_TRACE(avoid ? "avoiding history" : "keeping history");
    testing_support::focusTextField(desktop, "TextEdit", "com.apple.TextEdit", "", {0, 0});
    // The second round sends another bootstrap to the same running bridge, so the new setting must
    // take effect without a restart.
    bootstrap(avoid);
    paste("word");
    ASSERT_EQ(pasteAck(), true);
    ASSERT_FALSE(pasteboardsAtCommandV().empty());
    // The list still holds the earlier round's record, so only the last entry belongs to this
    // paste.
    EXPECT_EQ(hasMarkers(pasteboardsAtCommandV().back()), avoid);
    // The pasteboard was empty before the first paste, so restoring it leaves no string; in the
    // second round "word" stays.
    EXPECT_EQ(desktop.pasteboard().string(), std::optional<std::string>(avoid ? std::nullopt : std::optional("word")));

    send(Message{MessageType::copy, std::nullopt, std::string("copied")});
    // A copy gets no answer. The heartbeat sent behind it does, and that answer shows that the
    // bridge has got past the copy request.
    send(Message{MessageType::heartbeat, std::nullopt, tovin::HeartbeatPayload{"t", "s"}});
    ASSERT_TRUE(next(MessageType::heartbeatAck));
    time.settle();
    EXPECT_EQ(desktop.pasteboard().string(), "copied");
    EXPECT_EQ(hasMarkers(desktop.pasteboard().items()), avoid);
  }
}

TEST_F(InsertionOverSocketTest, APasteAndACopyAskedAtOnceRunOneAfterTheOther) {
  auto field = testing_support::focusTextField(desktop, "TextEdit", "com.apple.TextEdit", "", {0, 0});
  bootstrap(true);
  // Both requests leave in one send, with the end-of-message marks added by hand, so the copy is
  // already asked for while the paste runs.
  client->send(tovin::encodeMessage(Message{MessageType::paste, std::nullopt, std::string("one")}) + "<||EOM||>" +
               tovin::encodeMessage(Message{MessageType::copy, std::nullopt, std::string("two")}) + "<||EOM||>");
  EXPECT_EQ(pasteAck(), true);
  time.settle();
  EXPECT_EQ(testing_support::fieldText(desktop, field), "one");
  // The front application read the paste's own text, not the copy's.
  ASSERT_EQ(pasteboardsAtCommandV().size(), 1u);
  EXPECT_EQ(pasteboardsAtCommandV()[0].at(0).at(kPlainTextType), "one");
  // The copy came after the paste had put the old clipboard back, so it stays.
  EXPECT_EQ(desktop.pasteboard().string(), "two");
  // A copy is never answered: besides the paste's answer, only bootstrap's model status came.
  for (const auto type : others) EXPECT_EQ(type, MessageType::offlineModelStatus);
}

TEST_F(InsertionOverSocketTest, AUserCopyDuringThePasteSurvivesIt) {
  auto field = testing_support::focusTextField(desktop, "TextEdit", "com.apple.TextEdit", "", {0, 0});
  bootstrap(true);
  desktop.pasteboard().clearContents();
  desktop.pasteboard().writeItems(kImageAndString);
  paste("word");
  // The field has now received the text but the restore is still to come, which is the window for
  // a user's copy.
  ASSERT_TRUE(fieldBecomes(field, "word"));
  const Items userCopy = {PasteboardItem{{kPlainTextType, "mine"}}};
  desktop.pasteboard().clearContents();
  desktop.pasteboard().writeItems(userCopy);
  EXPECT_EQ(pasteAck(), true);
  EXPECT_EQ(desktop.pasteboard().items(), userCopy);
}

TEST_F(InsertionOverSocketTest, WithoutAccessibilityTrustThePasteAckSaysUnsuccessful) {
  auto field = testing_support::focusTextField(desktop, "TextEdit", "com.apple.TextEdit", "keep", {4, 0});
  bootstrap(true);
  desktop.pasteboard().clearContents();
  desktop.pasteboard().writeItems(kImageAndString);
  // Trust is withdrawn only after bootstrap, so it is the paste that fails. The bridge must still
  // answer, with a false flag, and put the clipboard back.
  desktop.simulatedAccessibility().setTrusted(false);
  paste("word");
  EXPECT_EQ(pasteAck(), false);
  EXPECT_EQ(testing_support::fieldText(desktop, field), "keep");
  EXPECT_EQ(desktop.pasteboard().items(), kImageAndString);
}

}  // namespace insertion_over_socket_tests
