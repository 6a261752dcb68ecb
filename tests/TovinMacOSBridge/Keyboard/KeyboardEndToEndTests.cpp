/*
 * Runs the complete bridge application on a simulated desktop and watches it from outside. Its
 * main loop has its own thread and a manual clock. The test thread injects key events, reads their
 * fates and exchanges framed messages with the bridge over the socket. A bootstrap message has to
 * come first, because it configures the shortcut and so turns the keyboard tap on. Where a test
 * must know that no message was sent, it sends a heartbeat and looks at what arrived before the
 * answer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "TovinMacOSBridge/Messages/Environment.hpp"
#include "TovinMacOSBridge/TovinMacOSBridgeApp.hpp"
#include "TovinMacOSBridge/Types.hpp"
#include "tests/support/SocketClient.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/Watchdog.hpp"

namespace keyboard_end_to_end_tests {

namespace {

using namespace std::chrono_literals;
using platform::desktop::KeyEvent;
using platform::desktop::KeyEventFate;
using platform::desktop::KeyEventType;
using testing_support::SocketClient;
using testing_support::waitUntil;
using testing_support::Watchdog;
using namespace tovin;

constexpr int backquote = 50;
constexpr int keyA = 0;

// The whole bridge in this process on the simulated desktop, its main loop on a manual clock,
// talked to over its real socket as the main application does.
class KeyboardEndToEndTest : public ::testing::Test {
 protected:
  // The application lives on the stack of the main thread and exists until run() returns. The
  // promise passes its address out after construction and before run(), which blocks. By the time
  // this body starts, the loop and the desktop it uses are already constructed.
  KeyboardEndToEndTest() {
    std::promise<TovinMacOSBridgeApp*> built;
    mainThread_ = std::thread([&] {
      TovinMacOSBridgeApp app(loop, desktop);
      built.set_value(&app);
      app.run();
    });
    app_ = built.get_future().get();
    // The bridge fixes its socket path once per process (ctest runs each test in its own).
    const auto& socket = Environment::socketPath();
    // The socket may not accept yet when the application has only just been built, so a refused
    // connection is tried again. A constructor that throws leaves `client` empty, ready for the
    // next attempt.
    waitUntil([&] {
      try {
        client.emplace(socket);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }, "the bridge's socket accepts");
  }

  // terminate() runs on the main loop, behind work that is already queued. The join has to finish
  // before the members go, because the application still uses the loop, the clock and the desktop
  // until run() returns. Destroying a thread that is still joinable would also end the process.
  ~KeyboardEndToEndTest() override {
    loop.post([app = app_] { app->terminate(); });
    mainThread_.join();
  }

  // Returns void because ASSERT_TRUE needs that, and a failed assertion leaves only this helper,
  // not the test that called it.
  void bootstrapWithShortcut(const std::string& shortcut) {
    BootstrapPayload payload;
    payload.timestamp = "t";
    payload.sessionId = "s1";
    payload.version = "1";
    payload.config.shortcuts = {shortcut};
    client->sendFrame(encodeMessage(Message(MessageType::bootstrap, std::nullopt, payload)));
    ASSERT_TRUE(next(MessageType::bootstrapAck));
    // The acknowledgement does not mean that the tap is installed already, and a key pressed too
    // early would simply be delivered.
    waitUntil([&] { return desktop.simulatedKeyboard().enabledTapCount() == 1; }, "the keyboard tap is on");
  }

  // Sends no modifier flags and no marker, so the bridge takes the event for a plain key of the
  // user's. Blocks until the bridge has decided the event's fate.
  KeyEventFate key(KeyEventType type, int keyCode) {
    Watchdog watchdog("a key event through the bridge");
    return desktop.simulatedKeyboard().inject(KeyEvent{type, static_cast<std::uint16_t>(keyCode), 0, 0}).get();
  }
  KeyEventFate press(int keyCode) { return key(KeyEventType::keyDown, keyCode); }
  KeyEventFate release(int keyCode) { return key(KeyEventType::keyUp, keyCode); }

  // The only place where the bridge's time moves, so long holds and minutes of typing take no real
  // waiting.
  void advance(platform::Duration by) {
    clock.advance(by);
    loop.sync([] {});  // timers that fell due have run
  }

  // The next message of `type`; the others before it are appended to `skipped`.
  std::optional<Message> next(MessageType type, std::vector<Message>* skipped = nullptr) {
    // Ends with an empty result when no further frame can be read. Messages read on the way are
    // used up, so a test that cares about them has to pass `skipped`.
    while (auto frame = client->readFrame()) {
      Message message = decodeMessage(*frame);
      if (message.type == type) return message;
      if (skipped) skipped->push_back(std::move(message));
    }
    return std::nullopt;
  }

  // Every message up to a heartbeat's answer: a fence behind everything sent before it.
  std::vector<Message> messagesUntilHeartbeatAck() {
    // The heartbeat also makes the bridge check its keyboard tap, so calling this can revive a
    // disabled one; one test below relies on that.
    client->sendFrame(R"({"type":"heartbeat","payload":{"timestamp":"t","sessionId":"fence"}})");
    std::vector<Message> before;
    EXPECT_TRUE(next(MessageType::heartbeatAck, &before));
    return before;
  }

  static std::size_t count(const std::vector<Message>& messages, MessageType type) {
    return std::ranges::count_if(messages, [&](const Message& message) { return message.type == type; });
  }

  testing_support::TemporaryHome home;
  // Declared before the loop, which is constructed with it and uses it until it is destroyed.
  platform::ManualClock clock;
  platform::desktop::SimulatedDesktop desktop;
  platform::MainLoop loop{clock};
  std::optional<SocketClient> client;

 private:
  std::thread mainThread_;
  // Not owned: it points into the stack of the main thread and is valid only until that thread
  // leaves run().
  TovinMacOSBridgeApp* app_ = nullptr;
};

}  // namespace

TEST_F(KeyboardEndToEndTest, HoldingTheShortcutStartsAndReleasingItStops) {
  Watchdog watchdog("holding the push-to-talk shortcut end to end");
  bootstrapWithShortcut("Backquote");

  EXPECT_EQ(press(backquote), KeyEventFate::swallowed);
  const auto start = next(MessageType::pttStart);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->payloadAs<PTTStartPayload>()->activeKeys, std::vector<std::string>{"Backquote"});

  // Longer than the 0.4 s that separate a hold from a quick tap, so the release stops at once
  // instead of scheduling a later stop.
  advance(600ms);
  // The press was swallowed, yet its release is let through.
  EXPECT_EQ(release(backquote), KeyEventFate::delivered);
  const auto stop = next(MessageType::pttStop);
  ASSERT_TRUE(stop);
  EXPECT_FALSE(stop->payloadAs<StopPTTPayload>()->hardStop);
  EXPECT_EQ(stop->payloadAs<StopPTTPayload>()->activeKeys, std::vector<std::string>{"Backquote"});
}

TEST_F(KeyboardEndToEndTest, KeysPassUntilBootstrapAndAConfigurationChangeReplacesTheShortcut) {
  Watchdog watchdog("reconfiguring the shortcut end to end");
  EXPECT_EQ(press(backquote), KeyEventFate::delivered);  // no monitoring before a configuration
  EXPECT_EQ(release(backquote), KeyEventFate::delivered);
  bootstrapWithShortcut("Backquote");

  BridgeConfig config;
  config.shortcuts = {"F5"};
  client->sendFrame(encodeMessage(Message(MessageType::configurationChange, std::nullopt, config)));
  // The returned messages are not needed; the answer shows that the configuration sent before it
  // has been handled, so the next key meets the new shortcut.
  messagesUntilHeartbeatAck();
  EXPECT_EQ(press(backquote), KeyEventFate::delivered);
  EXPECT_EQ(release(backquote), KeyEventFate::delivered);
  // 176 is the code that the key-name table gives for F5.
  EXPECT_EQ(press(176), KeyEventFate::swallowed);
  const auto start = next(MessageType::pttStart);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->payloadAs<PTTStartPayload>()->activeKeys, std::vector<std::string>{"F5"});
}

TEST_F(KeyboardEndToEndTest, HeartbeatRevivesATapTheSystemDisabledQuietly) {
  Watchdog watchdog("reviving the tap through a heartbeat");
  bootstrapWithShortcut("Backquote");
  desktop.simulatedKeyboard().disableTaps(KeyEventType::tapDisabledByTimeout, /*sendNotice=*/false);
  EXPECT_EQ(press(backquote), KeyEventFate::delivered);  // the tap is off: the key reaches the app
  EXPECT_EQ(release(backquote), KeyEventFate::delivered);
  // Serves twice: it proves that the missed press started nothing, and its heartbeat switches the
  // tap on again for the press below.
  EXPECT_EQ(count(messagesUntilHeartbeatAck(), MessageType::pttStart), 0u);

  EXPECT_EQ(press(backquote), KeyEventFate::swallowed);
  EXPECT_TRUE(next(MessageType::pttStart));
}

TEST_F(KeyboardEndToEndTest, LongTypingIsReportedOncePerStretch) {
  Watchdog watchdog("long typing end to end");
  bootstrapWithShortcut("Backquote");
  // One press a second keeps a stretch alive, since only a pause of more than 4 s ends it. The
  // clock moves after each press, so a run of n seconds has its last press at n - 1.
  const auto typeFor = [&](int seconds) {
    for (int second = 0; second < seconds; ++second) {
      EXPECT_EQ(press(keyA), KeyEventFate::delivered);
      EXPECT_EQ(release(keyA), KeyEventFate::delivered);
      advance(1s);
    }
  };

  typeFor(40);  // presses at 0 .. 39 s
  EXPECT_EQ(count(messagesUntilHeartbeatAck(), MessageType::longTypingDetected), 0u);
  typeFor(30);  // the press at 40 s reports; the rest of the stretch does not
  EXPECT_EQ(count(messagesUntilHeartbeatAck(), MessageType::longTypingDetected), 1u);

  advance(5s);  // a pause longer than 4 s ends the stretch
  // The last press was at 69 s and the clock now stands at 75 s, so a new stretch begins. Its 41
  // presses run from 75 s to 115 s, and the last one, 40 s after the first, brings the second
  // report.
  typeFor(41);
  EXPECT_EQ(count(messagesUntilHeartbeatAck(), MessageType::longTypingDetected), 1u);
}

}  // namespace keyboard_end_to_end_tests
