/*
 * Runs a GlobalKeyboardTap against a simulated desktop and checks which key events it swallows.
 * The test thread injects an event and blocks on its fate. The tap hands the event to the delegate
 * on the main loop, which runs on a thread of its own, and a true answer swallows the event. The
 * tests then take away accessibility trust, let the system disable the tap, stop it and restart
 * it. The last group ends the tap, its owner or the main loop while a hand-off is under way, where
 * a wrong wait would hang.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <vector>

#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "Platform/Runtime/SystemLog.hpp"
#include "TovinMacOSBridge/Keyboard/GlobalKeyboardTap.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/Watchdog.hpp"

namespace global_keyboard_tap_tests {

namespace {

using namespace std::chrono_literals;
using platform::desktop::KeyEvent;
using platform::desktop::KeyEventFate;
using platform::desktop::KeyEventType;
using testing_support::waitUntil;
using testing_support::Watchdog;
using tovin::GlobalKeyboardTap;

// userData is the field the tap compares with its injection marker, so the default 0 stands for an
// ordinary key press.
KeyEvent keyDown(std::uint16_t code, std::int64_t userData = 0) {
  return KeyEvent{KeyEventType::keyDown, code, 0, userData, false};
}

// One delegate call reduced to plain values. The thread check has to be made during the call,
// because the test thread reads these entries later.
struct Seen {
  int keyCode;
  bool isInjected;
  bool onMainThread;
};

// Answers with `answer` and records each call; runs on the main loop.
class RecordingTapDelegate : public tovin::GlobalKeyboardTapDelegate {
 public:
  RecordingTapDelegate(platform::MainLoop& loop, std::function<bool(GlobalKeyboardTap&, const KeyEvent&)> answer)
      : loop_(loop), answer_(std::move(answer)) {}

  bool globalKeyboardTap(GlobalKeyboardTap& tap, KeyEventType, int keyCode, std::uint64_t, const KeyEvent& event,
                         bool isInjected) override {
    {
      // Guards only the push, since the test thread reads the list through seen(). The lock is
      // released before the answer runs, because an answer may stop or release the tap and should
      // not do so under this mutex.
      std::lock_guard lock(mutex_);
      seen_.push_back({keyCode, isInjected, loop_.isLoopThread()});
    }
    return answer_(tap, event);
  }

  // Returns a copy made under the lock, so a test can go through it while further events arrive.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  platform::MainLoop& loop_;
  std::function<bool(GlobalKeyboardTap&, const KeyEvent&)> answer_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Collects what reached the system log.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds `this` and may run on whichever thread logs, hence the mutex and the
    // reset in the destructor.
    platform::SystemLog::setCapture([this](const platform::SystemLogEntry& entry) {
      std::lock_guard lock(mutex_);
      messages_.push_back(entry.message);
    });
  }
  ~LogCapture() { platform::SystemLog::setCapture(nullptr); }
  // Whether a logged message holds `text` (the logger adds the call site to each message).
  bool contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(messages_, [&](const std::string& message) { return message.find(text) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

class GlobalKeyboardTapTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the main loop is still alive to release the
  // tap on its own thread. The check covers tests that never made a tap or have already released
  // it.
  ~GlobalKeyboardTapTest() override {
    if (tap) mainLoop().sync([&] { tap.reset(); });
  }

  platform::MainLoop& mainLoop() { return main.loop(); }
  platform::desktop::SimulatedKeyboard& keyboard() { return desktop.simulatedKeyboard(); }

  // A running tap whose delegate answers with `answer` (swallow key code 0 by default).
  void startTap(std::function<bool(GlobalKeyboardTap&, const KeyEvent&)> answer =
                    [](GlobalKeyboardTap&, const KeyEvent& event) { return event.keyCode == 0; }) {
    delegate = std::make_shared<RecordingTapDelegate>(mainLoop(), std::move(answer));
    tap = std::make_shared<GlobalKeyboardTap>(mainLoop(), desktop.keyboardEventTap(), desktop.accessibility());
    // Set before start(), so that the first event already finds a delegate. The fixture keeps its
    // own reference, which lets tests read the recorded calls after the tap is gone.
    tap->delegate = delegate;
    tap->start();
    // start() can return before the tap is installed. An event injected too early would pass and
    // look like a wrong answer.
    waitUntil([&] { return tap->isRunning(); }, "the tap runs");
  }

  // Blocks until the event is decided. It must not be called on the main loop, because the
  // delegate's answer comes from there.
  KeyEventFate fateOf(const KeyEvent& event) {
    Watchdog watchdog("a key event through the tap");
    return keyboard().inject(event).get();
  }

  testing_support::TemporaryHome home;
  // Declared before the desktop, the loop and the tap, so it is destroyed after them and still
  // receives what they log while going down.
  LogCapture log;
  platform::desktop::SimulatedDesktop desktop;
  testing_support::LoopThread main;
  std::shared_ptr<RecordingTapDelegate> delegate;
  std::shared_ptr<GlobalKeyboardTap> tap;
};

}  // namespace

TEST_F(GlobalKeyboardTapTest, TheMainThreadsAnswerDecidesAndTheMarkerIsRecognised) {
  startTap();
  EXPECT_EQ(fateOf(keyDown(0)), KeyEventFate::swallowed);
  EXPECT_EQ(fateOf(keyDown(1)), KeyEventFate::delivered);
  EXPECT_EQ(fateOf(keyDown(1, GlobalKeyboardTap::injectionMarker)), KeyEventFate::delivered);
  // One above the marker must count as an ordinary event, so the comparison is for the exact
  // value.
  EXPECT_EQ(fateOf(keyDown(1, GlobalKeyboardTap::injectionMarker + 1)), KeyEventFate::delivered);

  const auto seen = delegate->seen();
  // ASSERT rather than EXPECT, because the entries are indexed below.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& call : seen) EXPECT_TRUE(call.onMainThread);
  EXPECT_FALSE(seen[0].isInjected);
  EXPECT_TRUE(seen[2].isInjected);
  EXPECT_FALSE(seen[3].isInjected);
  // Four events went in and only key code 0 was swallowed, which leaves three.
  ASSERT_EQ(keyboard().deliveredEvents().size(), 3u);
}

TEST_F(GlobalKeyboardTapTest, WithoutADelegateEveryEventPasses) {
  startTap();
  // Done on the main loop because the delegate is consulted there, so the change cannot overlap a
  // call.
  mainLoop().sync([&] { tap->delegate.reset(); });
  EXPECT_EQ(fateOf(keyDown(0)), KeyEventFate::delivered);
  EXPECT_TRUE(delegate->seen().empty());
}

TEST_F(GlobalKeyboardTapTest, DisableNoticeReEnablesATrustedTap) {
  startTap();
  keyboard().disableTaps(KeyEventType::tapDisabledByTimeout);
  waitUntil([&] { return log.contains("Re-enabled keyboard tap after system disabled it"); }, "the re-enable line");
  EXPECT_TRUE(tap->isRunning());
  // isRunning() alone would not prove that the desktop passes events again; a swallowed key does.
  EXPECT_EQ(fateOf(keyDown(0)), KeyEventFate::swallowed);
}

TEST_F(GlobalKeyboardTapTest, DisableNoticeTearsDownATapThatLostTrust) {
  startTap();
  // Trust has to go before the notice is sent, because handling the notice is what decides between
  // re-enabling and tearing down.
  desktop.simulatedAccessibility().setTrusted(false);
  keyboard().disableTaps(KeyEventType::tapDisabledByUserInput);
  waitUntil([&] { return !tap->isRunning(); }, "the tap is torn down");
  EXPECT_TRUE(log.contains("Accessibility permissions revoked — tearing down event tap"));
  // The tap reports itself stopped before the desktop has necessarily dropped its side, so the
  // removal gets a wait of its own.
  waitUntil([&] { return keyboard().liveTapCount() == 0; }, "the desktop tap is removed");
  EXPECT_EQ(fateOf(keyDown(0)), KeyEventFate::delivered);
  // Empty for two reasons: the disable notice is not passed on as a key event, and the key came
  // after the teardown.
  EXPECT_TRUE(delegate->seen().empty());
}

TEST_F(GlobalKeyboardTapTest, HeartbeatKeepsATrustedTapAndTearsDownAnUntrustedOne) {
  startTap();
  mainLoop().sync([&] { tap->ensureEnabled(); });
  EXPECT_TRUE(tap->isRunning());
  EXPECT_EQ(fateOf(keyDown(0)), KeyEventFate::swallowed);

  desktop.simulatedAccessibility().setTrusted(false);
  mainLoop().sync([&] { tap->ensureEnabled(); });
  // Needs no wait, unlike the notice path: ensureEnabled() has already torn the tap down when it
  // returns.
  EXPECT_FALSE(tap->isRunning());
  EXPECT_TRUE(log.contains("Accessibility permissions revoked — tearing down event tap via heartbeat"));
  EXPECT_EQ(fateOf(keyDown(0)), KeyEventFate::delivered);
}

TEST_F(GlobalKeyboardTapTest, CreationFailsWithoutTrustAndTheTapStaysIdle) {
  // Withdrawn before start(), so that creating the tap is what fails.
  desktop.simulatedAccessibility().setTrusted(false);
  tap = std::make_shared<GlobalKeyboardTap>(mainLoop(), desktop.keyboardEventTap(), desktop.accessibility());
  tap->start();
  waitUntil([&] { return log.contains("Failed to create event tap. Has accessibility permissions? false"); },
            "the creation failure line");
  EXPECT_FALSE(tap->isRunning());
  mainLoop().sync([&] { tap->ensureEnabled(); });  // nothing to check: no tap
  EXPECT_FALSE(log.contains("Accessibility permissions revoked — tearing down event tap via heartbeat"));
}

TEST_F(GlobalKeyboardTapTest, StopIsIdempotentAndStartInstallsAFreshTap) {
  startTap();
  tap->stop();
  tap->stop();
  // stop() changes this state at once, while the removal from the desktop follows later and is
  // waited for below.
  EXPECT_FALSE(tap->isRunning());
  waitUntil([&] { return keyboard().liveTapCount() == 0; }, "the desktop tap is removed");
  EXPECT_EQ(fateOf(keyDown(0)), KeyEventFate::delivered);

  tap->start();
  waitUntil([&] { return tap->isRunning(); }, "the tap runs again");
  // Exactly one: the new tap replaces the old one instead of joining it.
  EXPECT_EQ(keyboard().liveTapCount(), 1u);
  EXPECT_EQ(fateOf(keyDown(0)), KeyEventFate::swallowed);
}

// The tap thread waits for the main thread's answer while the main thread stops the tap: stop()
// must return without waiting for the tap thread, the event passes, and the tap's loop ends.
TEST_F(GlobalKeyboardTapTest, StoppingOnTheMainThreadWhileTheTapThreadWaitsDoesNotDeadlock) {
  Watchdog watchdog("stopping the tap during a hand-off");
  startTap([](GlobalKeyboardTap& self, const KeyEvent&) {
    self.stop();
    return true;
  });
  // The delegate answered true, but it stopped the tap first, so the answer no longer counts and
  // the event passes.
  EXPECT_EQ(fateOf(keyDown(0)), KeyEventFate::delivered);
  EXPECT_FALSE(tap->isRunning());
  waitUntil([&] { return keyboard().liveTapCount() == 0; }, "the tap's loop ends");
  EXPECT_EQ(fateOf(keyDown(0)), KeyEventFate::delivered);
  // Still one call, so the second event passed without reaching the delegate.
  EXPECT_EQ(delegate->seen().size(), 1u);
}

// Releasing the last owner while the tap thread is inside its callback: the object goes, the
// tap thread finishes with its own state (AddressSanitizer reports any use after free).
TEST_F(GlobalKeyboardTapTest, ReleasingTheTapWhileItsCallbackRunsFreesNothingTheTapThreadUses) {
  Watchdog watchdog("releasing the tap during a hand-off");
  std::weak_ptr<GlobalKeyboardTap> watched;
  startTap([&](GlobalKeyboardTap&, const KeyEvent&) {
    tap.reset();  // the hand-off's own reference is the last one now
    return true;
  });
  // Must come before the event is injected, since the callback resets `tap` on the main thread.
  watched = tap;
  // The answer was given before the release, which then stops the tap.
  EXPECT_EQ(fateOf(keyDown(0)), KeyEventFate::swallowed);
  // Lets the main loop finish the hand-off that holds the last reference; before that the weak
  // pointer may not have expired.
  main.drain();
  EXPECT_TRUE(watched.expired());
  waitUntil([&] { return keyboard().liveTapCount() == 0; }, "the tap's loop ends");
}

// The main loop stops with an event's hand-off still queued: the tap thread is released when
// the loop drops the work, instead of waiting forever.
TEST_F(GlobalKeyboardTapTest, AHandOffTheMainLoopDropsUnrunReleasesTheTapThread) {
  Watchdog watchdog("a hand-off dropped by a stopped loop");
  auto otherLoop = std::make_unique<platform::MainLoop>();
  auto local = std::make_shared<GlobalKeyboardTap>(*otherLoop, desktop.keyboardEventTap(), desktop.accessibility());
  local->start();
  waitUntil([&] { return local->isRunning(); }, "the tap runs");
  // The future is kept instead of read, because reading it here would block until the loop is
  // destroyed below.
  auto fate = keyboard().inject(keyDown(0));  // its hand-off waits in a loop nobody runs
  waitUntil([&] { return local->isWaitingForMainLoop(); }, "the hand-off is queued");
  otherLoop.reset();  // destroys the queued work unrun
  EXPECT_EQ(fate.get(), KeyEventFate::delivered);
  local->stop();
}

TEST_F(GlobalKeyboardTapTest, HeartbeatRevivesATapTheSystemDisabledWhileNoEventArrived) {
  startTap();
  keyboard().disableTaps(KeyEventType::tapDisabledByTimeout, /*sendNotice=*/false);
  // Shows that the tap really is off before the heartbeat, so the swallowed key afterwards is the
  // heartbeat's doing.
  EXPECT_EQ(fateOf(keyDown(0)), KeyEventFate::delivered);
  mainLoop().sync([&] { tap->ensureEnabled(); });
  EXPECT_EQ(fateOf(keyDown(0)), KeyEventFate::swallowed);
}

}  // namespace global_keyboard_tap_tests
