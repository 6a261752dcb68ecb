/*
 * Checks the raw key events KeyboardSimulator posts: key code, flags, tap location and the marker
 * that identifies injected keys. No loop or clock is involved, since the events are there as soon
 * as a call returns. One test goes through several keyboard layouts, the other takes Accessibility
 * trust away and expects an exception and no event.
 */
#include <gtest/gtest.h>

#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "TovinMacOSBridge/Keyboard/GlobalKeyboardTap.hpp"
#include "TovinMacOSBridge/Insertion/KeyboardSimulator.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace keyboard_simulator_tests {

namespace {

using namespace platform::desktop;
using tovin::KeyboardSimulator;

class KeyboardSimulatorTest : public ::testing::Test {
 protected:
  // A snapshot by value of the events posted so far. They pile up over a test, so a caller
  // remembers the earlier size to find its own.
  std::vector<PostedKeyEvent> posted() { return desktop.simulatedKeyboard().postedEvents(); }

  testing_support::TemporaryFolder folder;
  tovin::TovinLogger logger{folder.path() / "bridge.log"};
  SimulatedDesktop desktop;
  KeyboardSimulator simulator{desktop.accessibility(), desktop.keyEventPoster(), desktop.keyboardLayouts(), logger};
};

// One row of the layout test: v and c are the key codes expected from commandV() and commandC()
// while the layout is selected.
struct LayoutCase {
  const char* name;
  SimulatedKeyboardLayout (*layout)();
  std::uint16_t v;
  std::uint16_t c;
};

}  // namespace

TEST_F(KeyboardSimulatorTest, ShortcutsFollowTheLayoutAndEveryEventCarriesTheMarker) {
  const LayoutCase cases[] = {
      {"US", &SimulatedKeyboardLayout::usQwerty, 9, 8},
      // "v" and "c" sit on the QWERTY period and "i" keys.
      {"Dvorak", &SimulatedKeyboardLayout::dvorak, 47, 34},
      // Types QWERTY while Command is held, whatever the layout's own keys.
      {"Dvorak - QWERTY Command", &SimulatedKeyboardLayout::dvorakQwertyCommand, 9, 8},
      // No key types a Latin "v": the QWERTY position.
      {"Russian", &SimulatedKeyboardLayout::russian, 9, 8},
  };
  for (const auto& layoutCase : cases) {
    SCOPED_TRACE(layoutCase.name);
    // The simulator was built before this selection, so it has to follow a layout change made
    // during its lifetime.
    desktop.simulatedKeyboardLayouts().select(layoutCase.layout());
    const auto before = posted().size();
    simulator.commandV();
    simulator.commandC();
    simulator.enter();
    simulator.tab();
    const auto events = posted();
    ASSERT_EQ(events.size(), before + 8);
    struct Expected {
      std::uint16_t code;
      std::uint64_t flags;
      EventTapLocation location;
    };
    // The shortcuts carry the Command flag and go in at the HID tap; Return (36) and Tab (48) have
    // no flags, the same code in each layout, and use the session tap.
    const Expected expected[] = {{layoutCase.v, KeyboardSimulator::commandFlag, EventTapLocation::hid},
                                 {layoutCase.c, KeyboardSimulator::commandFlag, EventTapLocation::hid},
                                 {36, 0, EventTapLocation::session},
                                 {48, 0, EventTapLocation::session}};
    // Each press is a down and an up event. In the Dvorak round before is 8, so press 1,
    // Command-C, is events 10 and 11 with code 34.
    for (std::size_t press = 0; press < 4; ++press) {
      const auto& down = events[before + 2 * press];
      const auto& up = events[before + 2 * press + 1];
      EXPECT_EQ(down.event.type, KeyEventType::keyDown);
      EXPECT_EQ(up.event.type, KeyEventType::keyUp);
      // Within this loop the name posted means the event pointer and hides the fixture's method.
      for (const auto* posted : {&down, &up}) {
        EXPECT_EQ(posted->event.keyCode, expected[press].code) << "press " << press;
        EXPECT_EQ(posted->event.flags, expected[press].flags);
        EXPECT_EQ(posted->location, expected[press].location);
        EXPECT_EQ(posted->event.sourceUserData, tovin::GlobalKeyboardTap::injectionMarker);
      }
    }
  }
}

TEST_F(KeyboardSimulatorTest, WithoutAccessibilityTrustNothingIsPosted) {
  desktop.simulatedAccessibility().setTrusted(false);
  try {
    simulator.commandV();
    FAIL() << "commandV() posted without Accessibility trust";
  } catch (const KeyboardSimulator::SimulatorError& error) {
    EXPECT_EQ(error.kind(), KeyboardSimulator::SimulatorErrorCase::accessibilityDenied);
    EXPECT_STREQ(error.what(), "Accessibility permissions required for keyboard simulation");
  }
  EXPECT_THROW(simulator.enter(), KeyboardSimulator::SimulatorError);
  // The trust check comes before the first event, so not even a lone key-down gets out.
  EXPECT_TRUE(posted().empty());
  EXPECT_NE(testing_support::readFile(logger.logFileURL().value()).find("KeyboardSimulator: Accessibility not trusted"),
            std::string::npos);
}

}  // namespace keyboard_simulator_tests
