/*
 * Sends key events through a simulated keyboard whose taps run their callbacks on threads of their
 * own. Injecting an event returns a future for its fate: swallowed when a tap's callback answers
 * true, delivered when none does. The tests wait on that future before they look at what a tap saw
 * or what was delivered, because routing happens on other threads. RunningTap joins a tap, its
 * thread and a locked record of calls, and stops and joins on destruction.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Desktop/SimulatedDesktop.hpp"

namespace simulated_keyboard_tests {

namespace {

using namespace platform::desktop;
using namespace std::chrono_literals;

KeyEvent keyDown(std::uint16_t code, std::int64_t userData = 0) {
  return KeyEvent{KeyEventType::keyDown, code, 0, userData, false};
}

// Bounded wait for a fate: a hang fails the test instead of blocking it.
KeyEventFate fateOf(std::future<KeyEventFate> fate) {
  if (fate.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the key event never met its fate";
    // ADD_FAILURE() only records the failure. Calling get() on a future that is not ready would
    // block, and there is no fate to return, so the process ends here.
    std::abort();
  }
  return fate.get();
}

// A tap whose loop runs on its own thread, recording what its callback saw and where.
class RunningTap {
 public:
  RunningTap(SimulatedKeyboard& keyboard, std::function<bool(const KeyEvent&)> answer) : answer_(std::move(answer)) {
    handle_ = keyboard.createTap([this](const KeyEvent& event) {
      // The lock is held while answer_ runs. An answer that waits also blocks seen() and
      // threads(), and one that called them would deadlock.
      std::lock_guard lock(mutex_);
      seen_.push_back(event);
      threads_.push_back(std::this_thread::get_id());
      return answer_(event);
    });
    // createTap() can return null, and then no thread is started. Otherwise the tap is enabled
    // before its thread starts, so it is already on when the constructor returns, even if run()
    // has not begun.
    if (!handle_) return;
    handle_->setEnabled(true);
    thread_ = std::thread([this] { handle_->run(); });
  }
  // stop() makes run() return, and only then can join() finish. The join must come before the
  // members go, since the callback uses them. A test may have stopped the tap already, so stop()
  // must bear a second call.
  ~RunningTap() {
    if (handle_) handle_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Valid only if the tap was created; a null handle is not checked.
  EventTapHandle& handle() { return *handle_; }
  std::thread::id threadId() const { return thread_.get_id(); }
  std::vector<KeyEvent> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::function<bool(const KeyEvent&)> answer_;
  std::unique_ptr<EventTapHandle> handle_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<KeyEvent> seen_;
  std::vector<std::thread::id> threads_;
};

class SimulatedKeyboardTest : public ::testing::Test {
 protected:
  // Declared before the keyboard reference, which is initialised from it.
  SimulatedDesktop desktop;
  SimulatedKeyboard& keyboard = desktop.simulatedKeyboard();
};

}  // namespace

TEST_F(SimulatedKeyboardTest, TapCallbackRunsOnTheTapThreadAndDecidesTheFate) {
  RunningTap tap(keyboard, [](const KeyEvent& event) { return event.keyCode == 0; });
  EXPECT_EQ(fateOf(keyboard.inject(keyDown(0))), KeyEventFate::swallowed);
  EXPECT_EQ(fateOf(keyboard.inject(keyDown(1))), KeyEventFate::delivered);

  ASSERT_EQ(tap.seen().size(), 2u);
  for (auto id : tap.threads()) EXPECT_EQ(id, tap.threadId());
  const auto delivered = keyboard.deliveredEvents();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].keyCode, 1);
}

TEST_F(SimulatedKeyboardTest, NewestTapSeesEventsFirstAndDisabledTapsAreSkipped) {
  RunningTap older(keyboard, [](const KeyEvent&) { return false; });
  // Code 5 ends at the newer tap, so the older one does not see it; code 6 passes both.
  RunningTap newer(keyboard, [](const KeyEvent& event) { return event.keyCode == 5; });
  EXPECT_EQ(fateOf(keyboard.inject(keyDown(5))), KeyEventFate::swallowed);
  EXPECT_TRUE(older.seen().empty());
  EXPECT_EQ(fateOf(keyboard.inject(keyDown(6))), KeyEventFate::delivered);
  EXPECT_EQ(older.seen().size(), 1u);

  newer.handle().setEnabled(false);
  EXPECT_EQ(fateOf(keyboard.inject(keyDown(5))), KeyEventFate::delivered);
  // The count stays at two, for the first 5 and the 6, because the disabled tap was passed over
  // the third time.
  EXPECT_EQ(newer.seen().size(), 2u);
}

TEST_F(SimulatedKeyboardTest, WithoutAccessibilityTrustNoTapIsCreated) {
  desktop.simulatedAccessibility().setTrusted(false);
  EXPECT_EQ(keyboard.createTap([](const KeyEvent&) { return true; }), nullptr);
  EXPECT_EQ(fateOf(keyboard.inject(keyDown(0))), KeyEventFate::delivered);
}

TEST_F(SimulatedKeyboardTest, EventsPostedFromTheCallbackAreDeliveredLaterNotInline) {
  std::promise<bool> posted;
  RunningTap tap(keyboard, [&](const KeyEvent& event) {
    // Testing the user data keeps the posted event from being posted again and the promise from
    // being set twice. Inline delivery would enter this callback again while RunningTap holds its
    // mutex.
    if (event.keyCode == 9 && event.sourceUserData == 0) posted.set_value(keyboard.post(keyDown(9, 42)));
    return event.sourceUserData == 0;  // swallow the typed key, let the posted one through
  });
  EXPECT_EQ(fateOf(keyboard.inject(keyDown(9))), KeyEventFate::swallowed);
  EXPECT_TRUE(posted.get_future().get());
  // A later event is routed after the posted one, which has therefore been delivered.
  EXPECT_EQ(fateOf(keyboard.inject(keyDown(1))), KeyEventFate::swallowed);
  const auto seen = tap.seen();
  // The tap sees typed 9, then posted 9 with user data 42, then typed 1. Only the posted one is
  // let through.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].sourceUserData, 42);
  const auto delivered = keyboard.deliveredEvents();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].sourceUserData, 42);
}

TEST_F(SimulatedKeyboardTest, DisableNoticeReachesTheCallbackAndSwitchesTheTapOff) {
  std::promise<KeyEventType> notice;
  RunningTap tap(keyboard, [&](const KeyEvent& event) {
    if (event.type == KeyEventType::tapDisabledByTimeout) notice.set_value(event.type);
    return true;
  });
  keyboard.disableTaps(KeyEventType::tapDisabledByTimeout);
  EXPECT_EQ(notice.get_future().get(), KeyEventType::tapDisabledByTimeout);
  // The tap is already off when its callback hears the notice, and it stays off until enabled
  // again, so the next key passes although the callback answers true.
  EXPECT_FALSE(tap.handle().isEnabled());
  EXPECT_EQ(fateOf(keyboard.inject(keyDown(0))), KeyEventFate::delivered);
  tap.handle().setEnabled(true);
  EXPECT_EQ(fateOf(keyboard.inject(keyDown(0))), KeyEventFate::swallowed);
}

TEST_F(SimulatedKeyboardTest, StopFromAnotherThreadEndsTheLoopAfterTheCallbackInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  // A shared_future can be copied, which std::function requires of what its lambda captures by
  // value.
  auto released = release.get_future().share();
  RunningTap tap(keyboard, [&, released](const KeyEvent& event) {
    if (event.keyCode == 1) {
      entered.set_value();
      released.wait();
    }
    return true;
  });
  auto first = keyboard.inject(keyDown(1));
  // Waiting here makes sure that the callback is running when stop() is called.
  entered.get_future().wait();
  auto second = keyboard.inject(keyDown(2));  // waits behind the first
  tap.handle().stop();                        // returns although the callback still runs
  EXPECT_EQ(keyboard.liveTapCount(), 0u);
  release.set_value();
  EXPECT_EQ(fateOf(std::move(first)), KeyEventFate::swallowed);
  // The running callback still decides the first event. The second never reaches the stopped tap,
  // so it is delivered even though the answer would have been true.
  EXPECT_EQ(fateOf(std::move(second)), KeyEventFate::delivered);
  EXPECT_EQ(tap.seen().size(), 1u);
}

TEST_F(SimulatedKeyboardTest, StopFromInsideTheCallbackEndsTheLoop) {
  // The handle exists only once the tap is built, so the callback holds this variable by
  // reference, and it is set before the first event is injected.
  EventTapHandle* self = nullptr;
  RunningTap tap(keyboard, [&](const KeyEvent&) {
    self->stop();
    return false;
  });
  self = &tap.handle();
  EXPECT_EQ(fateOf(keyboard.inject(keyDown(3))), KeyEventFate::delivered);
  EXPECT_EQ(fateOf(keyboard.inject(keyDown(4))), KeyEventFate::delivered);
  EXPECT_EQ(tap.seen().size(), 1u);
}

}  // namespace simulated_keyboard_tests
