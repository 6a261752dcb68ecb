/*
 * Drives an AppDelegate through construction, launch, full-screen tracking and termination, using
 * the simulated desktop, keyboard and channel that BridgeHarness holds. A test sets its
 * expectations and failures first, calls h.start(), then changes the simulated workspace and reads
 * back the channel's messages, the log and the output. Delegate state is read through h.onLoop. A
 * full-screen state is sent only when it differs from the last one, so some tests first produce a
 * true to make a later false visible.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/BridgeHarness.hpp"
#include "tests/support/SystemLogCapture.hpp"

namespace lifecycle_tests {

namespace {

using namespace tovin;
using testing_support::BridgeHarness;
using platform::desktop::AXError;
namespace ax = platform::desktop::ax;

class LifecycleTest : public ::testing::Test {
 protected:
  BridgeHarness h;
  // Built with the fixture, before any h.start(), so that the first startup line is captured too.
  testing_support::SystemLogCapture log;

  // Drains pending work before reading, so reports still queued are not missed. The result is
  // cumulative: each call returns the whole history since the start, which is why the expected
  // vectors grow within a test.
  std::vector<bool> fullscreenReports() {
    h.drain();
    std::vector<bool> reports;
    for (auto& message : h.channel->sentOfType(MessageType::fullscreenStatus)) {
      reports.push_back(message.payloadAs<FullscreenStatusPayload>()->isFullscreen);
    }
    return reports;
  }
  int launchWithWindow(const std::string& name, bool fullScreen) {
    auto app = h.desktop.launchApplication(name, "com.example." + name);
    h.desktop.addWindow(app.processIdentifier, fullScreen);
    return app.processIdentifier;
  }
};

// The expectations must be in place before h.start(), because the wiring happens during
// construction. With launch=false the test sees the state in between: components connected, but no
// readiness line, no subscription and no broker.
TEST_F(LifecycleTest, ConstructionLogsWiresTheComponentsAndWaitsForLaunch) {
  std::weak_ptr<KeyboardEventDelegate> keyboardDelegate;
  LongTypingDetector* detector = nullptr;
  EXPECT_CALL(*h.keyboard, setDelegate(::testing::_)).WillOnce(::testing::SaveArg<0>(&keyboardDelegate));
  EXPECT_CALL(*h.keyboard, setLongTypingDetector(::testing::NotNull())).WillOnce(::testing::SaveArg<0>(&detector));
  EXPECT_CALL(*h.gatherer, setOnContextUpdate(::testing::_)).Times(1);
  h.start(/*launch=*/false);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "MacOS Bridge Starting..."));
  EXPECT_EQ(keyboardDelegate.lock().get(), h.delegate.get());
  EXPECT_EQ(detector, h.onLoop([](AppDelegate& d) { return d.longTypingDetector(); }));
  EXPECT_EQ(h.output(), "");
  EXPECT_FALSE(h.channel->isSubscribed());
  EXPECT_FALSE(h.onLoop([](AppDelegate& d) { return d.isBrokerInitialized(); }));
}

TEST_F(LifecycleTest, LaunchAnnouncesReadinessAfterTheBrokerListens) {
  h.start();
  EXPECT_EQ(h.output(), "<||READY||>\n");
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Ready message sent."));
  EXPECT_TRUE(h.channel->isSubscribed());
  EXPECT_EQ(h.desktop.simulatedWorkspace().observerCount(), 2u);
  EXPECT_TRUE(h.onLoop([](AppDelegate& d) { return d.isBrokerInitialized(); }));
}

TEST_F(LifecycleTest, AFailedBrokerLeavesTheBridgeUpWithoutReadinessOrObservers) {
  // Has to be set before h.start(), since the broker is initialized during launch.
  h.channelInitializeFailure = "listener refused";
  h.start();
  EXPECT_TRUE(log.contains(platform::LogLevel::error, "Failed to initialize message broker: listener refused"));
  EXPECT_EQ(h.output(), "");
  EXPECT_FALSE(h.channel->isSubscribed());
  EXPECT_EQ(h.desktop.simulatedWorkspace().observerCount(), 0u);
  // A full-screen application activated now reports nothing.
  h.desktop.simulatedWorkspace().activate(launchWithWindow("Player", true));
  EXPECT_TRUE(fullscreenReports().empty());
}

TEST_F(LifecycleTest, FullScreenChangesAreReportedOncePerChange) {
  h.start();
  const int normal = launchWithWindow("Editor", false);
  const int player = launchWithWindow("Player", true);
  const int slides = launchWithWindow("Slides", true);
  auto& workspace = h.desktop.simulatedWorkspace();
  // The remembered state starts as false, so a first reading of false is no change.
  workspace.activate(normal);  // false first: nothing, the last state is already false
  EXPECT_TRUE(fullscreenReports().empty());
  workspace.activate(player);
  workspace.activate(slides);  // still full screen: nothing new
  EXPECT_EQ(fullscreenReports(), std::vector<bool>{true});
  workspace.activate(normal);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(fullscreenReports(), (std::vector<bool>{true, false}));
  // A space change re-checks the front application.
  h.desktop.setFullScreen(h.desktop.simulatedAccessibility()
                              .copyAttributeValue(h.desktop.accessibility().applicationElement(normal), ax::focusedWindow)
                              .value.get<platform::desktop::AXElement>()[0],
                          true);
  // The same application stays in front, so no activation announces its window's new state; the
  // space change triggers the reading.
  workspace.switchSpace();
  EXPECT_EQ(fullscreenReports(), (std::vector<bool>{true, false, true}));
}

TEST_F(LifecycleTest, AnUnreadableFocusedWindowFallsBackToTheWindowList) {
  h.start();
  // This local hides the namespace alias of the same name, yet ax::focusedWindow below still
  // compiles: lookup before :: ignores variables.
  auto& ax = h.desktop.simulatedAccessibility();
  const int player = launchWithWindow("Player", true);
  const auto app = ax.applicationElement(player);
  ax.setAttributeError(app, ax::focusedWindow, AXError::cannotComplete);
  h.desktop.simulatedWorkspace().activate(player);
  EXPECT_EQ(fullscreenReports(), std::vector<bool>{true});  // first window of the list

  const int empty = h.desktop.launchApplication("Empty", std::nullopt).processIdentifier;
  const auto emptyApp = ax.applicationElement(empty);
  ax.setAttributeError(emptyApp, ax::focusedWindow, AXError::noValue);
  ax.setAttribute(emptyApp, ax::windows, platform::desktop::AXValue::List{});
  // With neither a focused window nor a listed one the reading is false. It shows up as a report
  // only because the player left the state at true.
  h.desktop.simulatedWorkspace().activate(empty);
  EXPECT_EQ(fullscreenReports(), (std::vector<bool>{true, false}));
}

// The player is reported first on purpose: without that true, the false read after its termination
// would equal the initial state and send nothing.
TEST_F(LifecycleTest, NoFrontApplicationReadsAsNotFullScreen) {
  h.start();
  const int player = launchWithWindow("Player", true);
  h.desktop.simulatedWorkspace().activate(player);
  EXPECT_EQ(fullscreenReports(), std::vector<bool>{true});
  h.desktop.terminateApplication(player);
  h.desktop.simulatedWorkspace().switchSpace();
  EXPECT_EQ(fullscreenReports(), (std::vector<bool>{true, false}));
}

TEST_F(LifecycleTest, TerminationDisconnectsStopsMonitoringAndDropsObservers) {
  h.start();
  EXPECT_CALL(*h.keyboard, removeMonitoring()).Times(1);
  h.onLoop([](AppDelegate& d) { d.applicationWillTerminate(); });
  EXPECT_TRUE(h.channel->disconnected());
  EXPECT_EQ(h.desktop.simulatedWorkspace().observerCount(), 0u);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "applicationWillTerminate complete."));
  // Shutting down sends no message of its own to the peer.
  EXPECT_TRUE(h.channel->sent().empty());
}

}  // namespace

}  // namespace lifecycle_tests
