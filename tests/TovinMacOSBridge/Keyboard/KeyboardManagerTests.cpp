/*
 * Checks how a KeyboardManager turns key events into push-to-talk requests. Events injected on the
 * simulated desktop pass through the manager's tap to the main loop, where the manager matches its
 * hotkeys, asks the delegate for the current state and sends it requests. The recording delegate
 * writes each request down as a line of text and changes its state, which in turn affects what the
 * next key does. A table of gestures covers timing, priorities and swallowing, step by step on a
 * manual clock. The remaining tests cover building hotkeys, starting, stopping and reconfiguring
 * the tap, and feeding the long-typing detector.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/SystemLog.hpp"
#include "TovinMacOSBridge/Keyboard/KeyboardManager.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/Watchdog.hpp"

// Found by argument-dependent lookup, so it lives in the namespace of the type it prints.
namespace platform::desktop {
void PrintTo(KeyEventFate fate, std::ostream* out) { *out << (fate == KeyEventFate::swallowed ? "swallowed" : "delivered"); }
}  // namespace platform::desktop

namespace keyboard_manager_tests {

namespace {

using namespace std::chrono_literals;
using platform::desktop::KeyEvent;
using platform::desktop::KeyEventFate;
using platform::desktop::KeyEventType;
using testing_support::waitUntil;
using testing_support::Watchdog;
using tovin::BridgeConfig;
using tovin::GlobalKeyboardTap;
using tovin::KeyboardManager;
using tovin::PTTState;

// Puts a space before each key, so the result can be appended directly to a verb: "start" becomes
// "start KeyA MetaLeft". No keys add nothing.
std::string joined(const std::vector<std::string>& keys) {
  std::string text;
  for (const auto& key : keys) text += " " + key;
  return text;
}

// Stands in for the application delegate: records every request as a line and performs the
// push-to-talk transitions the way the delegate does. Main loop only.
class RecordingDelegate : public tovin::KeyboardEventDelegate {
 public:
  // The manager reads this back through currentPttState(), so the transitions below are part of
  // the behaviour under test. With a wrong state here, the same key would lead to a different
  // request.
  PTTState state = PTTState::inactive;
  std::vector<std::string> calls;

  // Accepted in any state: a second start while already active is recorded again and leaves the
  // state active.
  void keyboardManagerDidRequestStart(const std::vector<std::string>& keys) override {
    calls.push_back("start" + joined(keys));
    state = PTTState::active;
  }
  void keyboardManagerDidRequestStop(bool hard, const std::vector<std::string>& keys) override {
    calls.push_back((hard ? "stop hard" : "stop soft") + joined(keys));
    // A soft stop leaves the state at finalizing, and nothing here ends that by itself. The
    // gesture table uses this: the next press after a soft stop asks for a hard stop.
    state = hard ? PTTState::inactive : PTTState::finalizing;
  }
  void keyboardManagerDidRequestCancel(const std::vector<std::string>& keys) override {
    calls.push_back("cancel" + joined(keys));
    state = PTTState::inactive;
  }
  void keyboardManagerDidRequestLock(const std::vector<std::string>& keys) override {
    calls.push_back("lock" + joined(keys));
    state = PTTState::locked;
  }
  PTTState currentPttState() const override { return state; }
  void keyboardManagerDidRequestCorrection() override { calls.push_back("correction"); }
  void keyboardManagerDidFail(const std::string& error) override { calls.push_back("fail " + error); }
  void keyboardManagerDidRequestPasteLast() override { calls.push_back("pasteLast"); }
  void keyboardManagerDidDetectKeyDown(const std::string& key, double timestamp) override {
    char text[64];
    // One fixed decimal keeps a millisecond time of 13 digits readable and exact, where a general
    // format could switch to an exponent. The expected lines compare the whole text.
    std::snprintf(text, sizeof text, "keyDown %s %.1f", key.c_str(), timestamp);
    calls.push_back(text);
  }
};

}  // namespace

namespace {

// Carried in userData to pass an event off as one the bridge injected itself.
constexpr std::int64_t marker = GlobalKeyboardTap::injectionMarker;

// The modifier flag bit of each modifier key, as the session reports it in the event flags.
std::uint64_t flagOf(int keyCode) {
  // Left and right share a bit. With both Shift keys held, releasing one still reports 0x20000, so
  // the flags alone cannot tell which side went up; the key code of the event has to.
  switch (keyCode) {
    case 54: case 55: return 0x100000;
    case 56: case 60: return 0x20000;
    case 58: case 61: return 0x80000;
    case 59: case 62: return 0x40000;
    case 63: return 0x800000;
    case 57: return 0x10000;  // Caps Lock
    default: return 0;
  }
}

// A keyboard manager monitoring the simulated session, with its main loop on a ManualClock.
class KeyboardFixture {
 public:
  // The manager is created and given its delegate on the main loop, the thread on which it is used
  // throughout. No tap exists until monitor() is called.
  KeyboardFixture() {
    main.loop().sync([&] {
      manager = std::make_shared<KeyboardManager>(main.loop(), desktop.keyboardEventTap(), desktop.accessibility());
      manager->setDelegate(delegate);
    });
  }
  // Releases the manager on its own thread while the loop and the desktop are still there, since
  // the body runs before the members are destroyed.
  ~KeyboardFixture() {
    main.loop().sync([&] { manager.reset(); });
  }

  void monitor(const BridgeConfig& config) {
    main.loop().sync([&] { manager->setupMonitoring(config); });
    // The tap comes up after setupMonitoring() has returned. The state is polled on the main loop
    // because globalTap() belongs to the manager. A second call with another configuration finds
    // the tap running and passes at once.
    waitUntil([&] { return main.loop().sync([&] { return manager->globalTap()->isRunning(); }); }, "the tap runs");
  }

  // Returns only when the event's fate is known, so the steps of a gesture cannot overtake one
  // another. It must not be called on the main loop, which has to be free to answer.
  KeyEventFate send(KeyEventType type, int keyCode, std::uint64_t flags = 0, std::int64_t userData = 0) {
    Watchdog watchdog("a key event through the keyboard manager");
    return desktop.simulatedKeyboard().inject(KeyEvent{type, static_cast<std::uint16_t>(keyCode), flags, userData}).get();
  }
  // Ordinary keys carry the flags of the modifiers held at that moment, as real key events do: A
  // pressed with MetaLeft held is sent with 0x100000.
  KeyEventFate down(int keyCode, std::int64_t userData = 0) { return send(KeyEventType::keyDown, keyCode, heldFlags(), userData); }
  KeyEventFate up(int keyCode, std::int64_t userData = 0) { return send(KeyEventType::keyUp, keyCode, heldFlags(), userData); }
  // Modifier keys report as flag changes carrying the flags of every modifier now held.
  KeyEventFate modifierDown(int keyCode) {
    // Added before sending, because the event for a press already includes the key that has just
    // gone down.
    heldModifiers_.insert(keyCode);
    return send(KeyEventType::flagsChanged, keyCode, heldFlags());
  }
  KeyEventFate modifierUp(int keyCode) {
    // Removed before sending, so the flags describe what is still held after the release. For the
    // last Shift key they no longer contain 0x20000.
    heldModifiers_.erase(keyCode);
    return send(KeyEventType::flagsChanged, keyCode, heldFlags());
  }

  // Moves the clock; due timers run on the main loop before this returns.
  void advance(platform::Duration by) {
    clock.advance(by);
    main.drain();
  }

  // Copied on the main loop, the only thread that writes the list, so no lock is needed.
  std::vector<std::string> calls() {
    return main.loop().sync([&] { return delegate->calls; });
  }

  testing_support::TemporaryHome home;
  platform::ManualClock clock;
  // Takes the clock in its constructor, so the clock has to be declared first and outlive it.
  testing_support::LoopThread main{clock};
  platform::desktop::SimulatedDesktop desktop;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<KeyboardManager> manager;

 private:
  std::uint64_t heldFlags() const {
    std::uint64_t flags = 0;
    // Combines one bit per kind of modifier: MetaLeft and ShiftLeft give 0x100000 | 0x20000 =
    // 0x120000.
    for (int code : heldModifiers_) flags |= flagOf(code);
    return flags;
  }
  // Holds key codes and not flag bits, so that letting go of one Shift key leaves the other one
  // held.
  std::set<int> heldModifiers_;
};

// ---- the gesture table ------------------------------------------------------------------------

enum class Act { down, up, modifierDown, modifierUp, injectedDown, injectedUp, capsLock, wait, recording, calls };

// For `recording` and `capsLock` the key field is neither a code nor a time but a switch: 0 is off
// and 1 is on. A key step without a fate is sent but not checked.
struct Step {
  Act act;
  int key = 0;                              // key code, or milliseconds for `wait`
  std::optional<KeyEventFate> fate = {};    // expected fate of a key step
  std::vector<std::string> callsSoFar = {}; // for `calls`: every request made up to here
};

constexpr auto swallowed = KeyEventFate::swallowed;
constexpr auto delivered = KeyEventFate::delivered;

// The name becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores. The calls are compared as a whole list, so an unexpected extra request fails the
// case too.
struct GestureCase {
  std::string name;
  BridgeConfig config;
  std::vector<Step> steps;
  std::vector<std::string> calls;  // every request, in order, at the end
};

// Puts a configuration together by position: hold, lock, cancel, paste-last, corrections. A case
// lists the arguments up to the last one it needs, so a bare {} in the middle means that this kind
// of shortcut is left out.
BridgeConfig shortcuts(std::vector<std::string> hold, std::vector<std::string> lock = {}, std::string cancel = {},
                       std::string pasteLast = {}, bool corrections = false) {
  BridgeConfig config;
  config.shortcuts = std::move(hold);
  config.lockShortcuts = std::move(lock);
  config.cancelShortcut = std::move(cancel);
  config.pasteLastShortcut = std::move(pasteLast);
  config.correctionsEnabled = corrections;
  return config;
}

// Key codes used below.
constexpr int keyA = 0, keyX = 7, backquote = 50, escape = 53, f5 = 176;
constexpr int commandLeft = 55, shiftLeft = 56, shiftRight = 60, controlLeft = 59, fn = 63;

// The ManualClock's wall time starts at 1 700 000 000 s; Escape reports milliseconds.
const std::string escapeAtStart = "keyDown Escape 1700000000000.0";

// Three times shape the cases. A release 0.4 s or more after the press is a hold and stops at
// once; an earlier one schedules the stop 0.4 s after the release, so pressed at 0 and released at
// 100 ms it stops at 500 ms and not at 499. A second press up to 0.4 s after the first one locks
// and drops the scheduled stop, while a press at 450 ms only starts again. After a stop, presses
// are swallowed without effect for 0.2 s: inert at 199 ms, working at 200.
std::vector<GestureCase> gestureCases() {
  // Releases are delivered in all of these cases, even when the press was swallowed, so a held key
  // is not left stuck in the application in front. Reported keys come with the lower code first,
  // "KeyA MetaLeft" for 0 and 55, and name only the keys of the hotkey that acted: a cancel made
  // while Backquote is down reports "KeyX ControlLeft". When several hotkeys match, one is chosen
  // by rank even if it then does nothing, which is why an inactive cancel lets its key through
  // instead of pasting.
  return {
      {"HoldPastTheThresholdStartsThenStopsSoftly",
       shortcuts({"MetaLeft+KeyA"}),
       {{Act::modifierDown, commandLeft, delivered},  // no match yet
        {Act::down, keyA, swallowed},
        {Act::down, keyA, swallowed},  // auto-repeat: swallowed, no second start
        {Act::wait, 400},
        {Act::up, keyA, delivered},
        {Act::modifierUp, commandLeft, delivered}},
       {"start KeyA MetaLeft", "stop soft KeyA MetaLeft"}},

      {"QuickTapSchedulesAStopAfterTheDoubleTapWindow",
       shortcuts({"Backquote"}),
       {{Act::down, backquote, swallowed},
        {Act::wait, 100},
        {Act::up, backquote, delivered},
        {Act::wait, 399},
        {Act::calls, 0, {}, {"start Backquote"}},
        {Act::wait, 1}},
       {"start Backquote", "stop soft Backquote"}},

      {"DoubleTapLocksWithNoStopBetween",
       shortcuts({"Backquote"}),
       {{Act::down, backquote, swallowed},
        {Act::wait, 100},
        {Act::up, backquote, delivered},
        {Act::wait, 300},  // the second press is 0.4 s after the first: still a double tap
        {Act::down, backquote, swallowed},
        {Act::up, backquote, delivered},
        {Act::wait, 2000}},
       {"start Backquote", "lock Backquote"}},

      {"PressInsideTheCooldownIsSwallowedAndInert",
       shortcuts({"Backquote"}),
       {{Act::down, backquote, swallowed},
        {Act::wait, 500},
        {Act::up, backquote, delivered},  // soft stop, then 0.2 s of cooldown
        {Act::wait, 199},
        {Act::down, backquote, swallowed},
        {Act::up, backquote, delivered},
        {Act::calls, 0, {}, {"start Backquote", "stop soft Backquote"}},
        {Act::wait, 1},
        {Act::down, backquote, swallowed}},  // finalizing: a hard stop
       {"start Backquote", "stop soft Backquote", "stop hard Backquote"}},

      {"LockPressInsideTheCooldownIsSwallowedAndInert",
       shortcuts({"Backquote"}, {"F5"}),
       {{Act::down, backquote, swallowed},
        {Act::wait, 500},
        {Act::up, backquote, delivered},  // soft stop, then 0.2 s of cooldown
        {Act::wait, 199},
        {Act::down, f5, swallowed},  // finalizing, but inside the cooldown: no hard stop
        {Act::up, f5, delivered},
        {Act::calls, 0, {}, {"start Backquote", "stop soft Backquote"}},
        {Act::wait, 1},
        {Act::down, f5, swallowed}},  // the cooldown is over: now it stops
       {"start Backquote", "stop soft Backquote", "stop hard F5"}},

      {"StartPressWhileActiveKeepsThePendingStop",
       shortcuts({"Backquote"}),
       {{Act::down, backquote, swallowed},
        {Act::wait, 300},
        {Act::up, backquote, delivered},  // a quick tap: a stop is due 0.4 s later
        {Act::wait, 150},
        {Act::down, backquote, swallowed},  // outside the double-tap window: a start, not a lock
        {Act::wait, 249},
        {Act::calls, 0, {}, {"start Backquote", "start Backquote"}},
        {Act::wait, 1},  // the scheduled stop still comes
        {Act::calls, 0, {}, {"start Backquote", "start Backquote", "stop soft Backquote"}},
        {Act::up, backquote, delivered}},
       {"start Backquote", "start Backquote", "stop soft Backquote"}},

      {"BothShiftKeysKeepTheHotkeyHeldUntilTheSecondGoesUp",
       shortcuts({"Shift"}),
       {{Act::modifierDown, shiftLeft, swallowed},  // the press that starts is swallowed
        {Act::modifierDown, shiftRight, delivered}, // modifier-only: not always suppressed
        {Act::wait, 500},
        {Act::modifierUp, shiftLeft, delivered},
        {Act::calls, 0, {}, {"start ShiftLeft"}},
        {Act::modifierUp, shiftRight, delivered}},
       {"start ShiftLeft", "stop soft ShiftLeft"}},

      {"ModifierOnlyFnStartsAndItsReleasePasses",
       shortcuts({"Fn"}),
       {{Act::modifierDown, fn, swallowed}, {Act::wait, 450}, {Act::modifierUp, fn, delivered}},
       {"start Fn", "stop soft Fn"}},

      {"CancelWinsOverPasteLastAndActsOnlyWhileDictating",
       shortcuts({"Backquote"}, {}, "ControlLeft+KeyX", "KeyX"),
       {{Act::modifierDown, controlLeft, delivered},
        {Act::down, keyX, delivered},  // inactive: the cancel hotkey matches first and passes
        {Act::up, keyX, delivered},
        {Act::modifierUp, controlLeft, delivered},
        {Act::down, keyX, swallowed},  // only paste-last matches
        {Act::up, keyX, delivered},
        {Act::down, backquote, swallowed},
        {Act::modifierDown, controlLeft, swallowed},  // a key added to the held shortcut
        {Act::down, keyX, swallowed}},                // active: cancel
       {"pasteLast", "start Backquote", "cancel KeyX ControlLeft"}},

      {"EscapeIsReportedWhetherOrNotItIsSwallowed",
       shortcuts({"Backquote"}, {}, "Escape"),
       {{Act::down, escape, delivered},  // inactive: the cancel shortcut does not act
        {Act::up, escape, delivered},
        {Act::down, backquote, swallowed},
        {Act::down, escape, swallowed}},
       {escapeAtStart, "start Backquote", "cancel Escape", escapeAtStart}},

      {"InjectedEventsPassUntouched",
       shortcuts({"Backquote"}),
       {{Act::injectedDown, backquote, delivered},
        {Act::injectedUp, backquote, delivered},
        {Act::injectedDown, escape, delivered}},
       {}},

      {"CapsLockAlwaysPasses",
       shortcuts({"Shift"}),
       {{Act::capsLock, 0, delivered}, {Act::capsLock, 1, delivered}},
       {}},

      {"LockShortcutLocksThenPushToTalkStopsSoftlyThenHard",
       shortcuts({"Backquote"}, {"F5"}),
       {{Act::down, backquote, swallowed},
        {Act::wait, 500},
        {Act::down, f5, swallowed},
        {Act::up, f5, delivered},
        {Act::up, backquote, delivered},  // locked: the release does nothing
        {Act::down, backquote, swallowed},
        {Act::up, backquote, delivered},
        {Act::wait, 200},
        {Act::down, f5, swallowed}},
       {"start Backquote", "lock F5", "stop soft Backquote", "stop hard F5"}},

      {"CorrectionShortcutOutranksPushToTalk",
       shortcuts({"Backquote"}, {}, {}, {}, true),
       {{Act::modifierDown, commandLeft, delivered}, {Act::down, backquote, swallowed}},
       {"correction"}},

      {"RecordingAShortcutLetsEverythingPass",
       shortcuts({"Backquote"}),
       {{Act::recording, 1},
        {Act::down, backquote, delivered},
        {Act::down, escape, delivered},
        {Act::recording, 0},
        {Act::up, backquote, delivered},  // the key was never recorded as held
        {Act::down, backquote, swallowed}},
       {"start Backquote"}},
  };
}

// Makes test output show the case's name in place of a dump of its bytes. It is found through the
// namespace of GestureCase, so it has to stay beside that type.
void PrintTo(const GestureCase& gesture, std::ostream* out) { *out << gesture.name; }

// Carries only the parameter. The keyboard fixture is built inside the test body, so each gesture
// starts with a new manager, clock and list of calls.
class GestureTest : public ::testing::TestWithParam<GestureCase> {};

}  // namespace

TEST_P(GestureTest, RequestsAndFatesFollowTheGesture) {
  KeyboardFixture fixture;
  fixture.monitor(GetParam().config);
  int index = 0;
  for (const auto& step : GetParam().steps) {
    // Adds the position of the step, counted from 0, to a failure message; many steps look alike
    // and would be hard to tell apart otherwise.
    SCOPED_TRACE("step " + std::to_string(index++));
    // Stays empty for steps that send no key, such as waits and list checks.
    std::optional<KeyEventFate> fate;
    switch (step.act) {
      case Act::down: fate = fixture.down(step.key); break;
      case Act::up: fate = fixture.up(step.key); break;
      case Act::modifierDown: fate = fixture.modifierDown(step.key); break;
      case Act::modifierUp: fate = fixture.modifierUp(step.key); break;
      case Act::injectedDown: fate = fixture.down(step.key, marker); break;
      case Act::injectedUp: fate = fixture.up(step.key, marker); break;
      // Built by hand instead of through modifierDown(), so Caps Lock is not added to the held
      // modifiers and its bit does not show up in later events. 57 is the key code of Caps Lock.
      case Act::capsLock: fate = fixture.send(KeyEventType::flagsChanged, 57, step.key ? 0x10000 : 0); break;
      // Timers that fall due have run when this returns, so a check in the next step sees their
      // requests.
      case Act::wait: fixture.advance(std::chrono::milliseconds(step.key)); break;
      case Act::recording:
        fixture.main.loop().sync([&] { fixture.manager->setIsRecordingShortcut(step.key != 0); });
        break;
      case Act::calls: EXPECT_EQ(fixture.calls(), step.callsSoFar); break;
    }
    // Comparing two optionals also fails when a fate is expected of a step that sent no key.
    if (step.fate) {
      EXPECT_EQ(fate, step.fate);
    }
  }
  // Read after the last step without further waiting, so a stop that is still scheduled at this
  // point does not appear in the list.
  EXPECT_EQ(fixture.calls(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(Gestures, GestureTest, ::testing::ValuesIn(gestureCases()),
                         [](const auto& info) { return info.param.name; });

// ---- monitoring -------------------------------------------------------------------------------

TEST(KeyboardManagerTest, BuildsHotkeysInOrderAndLogsTheOnesThatDoNotParse) {
  std::vector<std::string> logged;
  // Messages can be logged on the tap's thread as well as on the main loop.
  std::mutex mutex;
  platform::SystemLog::setCapture([&](const platform::SystemLogEntry& entry) {
    std::lock_guard lock(mutex);
    logged.push_back(entry.message);
  });
  {
    // The inner block destroys the fixture before the capture is removed, so messages from its
    // teardown still find `logged` and `mutex` alive.
    KeyboardFixture fixture;
    // Of the seven strings only Backquote, Fn and F5 parse, and the correction hotkey makes the
    // fourth entry. The bad ones are skipped without disturbing the order of the rest.
    fixture.monitor(shortcuts({"Enter", "Backquote", "Fn"}, {"F5", "Return"}, "Backspace", "Delete", true));
    const auto hotkeys = fixture.main.loop().sync([&] { return fixture.manager->hotkeys(); });
    ASSERT_EQ(hotkeys.size(), 4u);
    EXPECT_EQ(hotkeys[0].keyCodeGroups, (std::vector<tovin::KeyCodeSet>{{backquote}}));
    // Backquote is not a modifier, so its presses are swallowed even when they repeat.
    EXPECT_TRUE(hotkeys[0].alwaysSuppress);
    EXPECT_FALSE(hotkeys[1].alwaysSuppress);  // "Fn" is modifier-only
    EXPECT_EQ(hotkeys[2].action, tovin::HotkeyAction::lock);
    EXPECT_EQ(hotkeys[2].priority, 1);
    EXPECT_EQ(hotkeys[3].action, tovin::HotkeyAction::correct);
    // Higher than the 1 of the lock hotkey; a higher priority is what lets the correction shortcut
    // win over push-to-talk in the gesture table.
    EXPECT_EQ(hotkeys[3].priority, 3);
  }
  // Must come before the locals captured by reference go out of scope. From here on nothing writes
  // to the list, so it can be read without the lock.
  platform::SystemLog::setCapture(nullptr);
  const auto has = [&](const std::string& text) {
    // Looks for a part of the line, because the logger adds the call site to each message.
    return std::ranges::any_of(logged, [&](const auto& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("Unable to parse shortcut: Enter"));
  EXPECT_TRUE(has("Unable to parse shortcut: Return"));
  EXPECT_TRUE(has("Failed to create Cancel hotkey from:  Backspace"));  // two items, one space between
  EXPECT_TRUE(has("Failed to create PasteLast hotkey from:  Delete"));
}

TEST(KeyboardManagerTest, RemovingMonitoringStopsTheTapAndANewConfigurationStartsOneAgain) {
  KeyboardFixture fixture;
  fixture.monitor(shortcuts({"Backquote"}));
  EXPECT_EQ(fixture.down(backquote), KeyEventFate::swallowed);
  fixture.main.loop().sync([&] { fixture.manager->removeMonitoring(); });
  // The desktop drops the tap some time after removeMonitoring() has returned; until then a key
  // could still meet it.
  waitUntil([&] { return fixture.desktop.simulatedKeyboard().liveTapCount() == 0; }, "the tap is gone");
  EXPECT_EQ(fixture.up(backquote), KeyEventFate::delivered);
  EXPECT_EQ(fixture.down(backquote), KeyEventFate::delivered);

  // Moves well past the 0.4 s double-tap window, so the next press cannot be paired with the one
  // made before monitoring was removed.
  fixture.advance(1s);
  fixture.monitor(shortcuts({"Backquote"}));
  EXPECT_EQ(fixture.desktop.simulatedKeyboard().liveTapCount(), 1u);
  // The first press left the delegate active, because its release came after the tap was gone and
  // so asked for no stop.
  fixture.main.loop().sync([&] { fixture.delegate->state = PTTState::inactive; });
  EXPECT_EQ(fixture.down(backquote), KeyEventFate::swallowed);
  EXPECT_EQ(fixture.calls(), (std::vector<std::string>{"start Backquote", "start Backquote"}));
}

TEST(KeyboardManagerTest, ReconfiguringKeepsTheTapAndReplacesTheHotkeys) {
  KeyboardFixture fixture;
  fixture.monitor(shortcuts({"Backquote"}));
  // Kept to compare identity: a new configuration must swap the hotkeys inside the running tap and
  // not install another one.
  const auto firstTap = fixture.main.loop().sync([&] { return fixture.manager->globalTap(); });
  fixture.monitor(shortcuts({"F5"}));
  EXPECT_EQ(fixture.main.loop().sync([&] { return fixture.manager->globalTap(); }), firstTap);
  // The old shortcut is an ordinary key again, which also shows that the new hotkeys replaced the
  // old ones and were not added to them.
  EXPECT_EQ(fixture.down(backquote), KeyEventFate::delivered);
  EXPECT_EQ(fixture.down(f5), KeyEventFate::swallowed);
  EXPECT_EQ(fixture.calls(), (std::vector<std::string>{"start F5"}));
}

TEST(KeyboardManagerTest, HeartbeatTearsDownTheTapOnceTrustIsGone) {
  KeyboardFixture fixture;
  fixture.monitor(shortcuts({"Backquote"}));
  fixture.desktop.simulatedAccessibility().setTrusted(false);
  // Runs the check that the bridge's heartbeat triggers. The tap is already down when the call
  // returns, so the next key can be sent without a wait.
  fixture.main.loop().sync([&] { fixture.manager->ensureTapEnabled(); });
  EXPECT_EQ(fixture.down(backquote), KeyEventFate::delivered);
  EXPECT_TRUE(fixture.calls().empty());
}

TEST(KeyboardManagerTest, RoutedKeyPressesFeedTheLongTypingDetector) {
  struct Counter : tovin::LongTypingDetectorDelegate {
    int reports = 0;
    void longTypingDetectorDidDetectLongTyping() override { ++reports; }
  };
  KeyboardFixture fixture;
  auto counter = std::make_shared<Counter>();
  // Shares the fixture's clock, so the same advance() moves the detector's time. The detector is a
  // local declared after the fixture and is therefore destroyed before it.
  tovin::LongTypingDetector detector(fixture.clock);
  detector.delegate = counter;
  // The manager receives only a pointer and does not own the detector, so the pointer has to be
  // cleared before the detector goes.
  fixture.main.loop().sync([&] { fixture.manager->setLongTypingDetector(&detector); });
  fixture.monitor(shortcuts({"Backquote"}));
  // Presses at 0 to 40 s, long enough for a report if they counted. Only the marker sets them
  // apart from the second loop.
  for (int second = 0; second <= 40; ++second) {
    fixture.down(keyA, marker);  // the bridge's own key presses never count
    fixture.advance(1s);
  }
  EXPECT_EQ(fixture.main.loop().sync([&] { return counter->reports; }), 0);
  for (int second = 0; second <= 40; ++second) {
    EXPECT_EQ(fixture.down(keyA), KeyEventFate::delivered);
    fixture.up(keyA);
    fixture.advance(1s);
  }
  // The second run has its first press at 41 s and its last at 81 s, which makes 40 s of typing
  // and a single report. Had the marked presses counted, the first check would already have found
  // one.
  EXPECT_EQ(fixture.main.loop().sync([&] { return counter->reports; }), 1);
  // Done on the main loop, where the manager uses the pointer, and before the end of the test
  // destroys the detector.
  fixture.main.loop().sync([&] { fixture.manager->setLongTypingDetector(nullptr); });
}

}  // namespace keyboard_manager_tests
