/*
 * Checks the workspace and accessibility sides of a simulated desktop, which share its
 * applications: launching or terminating one through the desktop changes what both sides report.
 * Workspace notifications run on an event loop with its own thread, so the loop is drained before
 * a test reads what its observers recorded. Accessibility calls answer directly, with a value or
 * an error code, and the tests steer them by changing attributes, forced errors and trust.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "tests/support/LoopThread.hpp"

namespace simulated_desktop_tests {

namespace {

using namespace platform::desktop;

class SimulatedDesktopTest : public ::testing::Test {
 protected:
  SimulatedDesktop desktop;
  testing_support::LoopThread loop;
};

TEST_F(SimulatedDesktopTest, WorkspaceNotifiesObserversOnTheirQueueUntilRemoved) {
  // The observers fill this on the loop thread without a lock. Reading it is sound only after
  // drain() has let the queued notifications finish.
  std::vector<WorkspaceEvent> seen;
  auto& workspace = desktop.simulatedWorkspace();
  auto token = workspace.addObserver(WorkspaceNotification::didActivateApplication, loop.loop(),
                                     [&](const WorkspaceEvent& event) {
                                       EXPECT_TRUE(loop.loop().isLoopThread());
                                       seen.push_back(event);
                                     });
  auto spaces = workspace.addObserver(WorkspaceNotification::activeSpaceDidChange, loop.loop(),
                                      [&](const WorkspaceEvent& event) { seen.push_back(event); });
  auto editor = desktop.launchApplication("Editor", "com.example.editor");
  workspace.activate(editor.processIdentifier);
  workspace.switchSpace();
  loop.drain();
  // The launch adds no event for these two observers; the pair comes from the activation and the
  // space switch.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, WorkspaceNotification::didActivateApplication);
  EXPECT_EQ(seen[0].application, editor);
  EXPECT_EQ(seen[1].name, WorkspaceNotification::activeSpaceDidChange);
  EXPECT_EQ(workspace.frontmostApplication(), editor);

  // A notification queued before the removal is not delivered after it.
  loop.loop().sync([&] {
    // This block occupies the loop thread, so the notification queued by activate() cannot run
    // until the block returns, and by then both observers are gone.
    workspace.activate(editor.processIdentifier);
    workspace.removeObserver(token);
    workspace.removeObserver(spaces);
  });
  loop.drain();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(workspace.observerCount(), 0u);
}

TEST_F(SimulatedDesktopTest, TerminatingTheFrontApplicationLeavesNoneInFront) {
  auto& workspace = desktop.simulatedWorkspace();
  auto first = desktop.launchApplication("First", std::nullopt);
  auto second = desktop.launchApplication("Second", "com.example.second");
  EXPECT_NE(first.processIdentifier, second.processIdentifier);
  workspace.activate(second.processIdentifier);
  desktop.terminateApplication(second.processIdentifier);
  // The front place stays empty; the application that is still running does not move up into it.
  EXPECT_FALSE(workspace.frontmostApplication().has_value());
  EXPECT_EQ(workspace.runningApplications(), std::vector<RunningApplication>{first});
  // A terminated process identifier is no longer known, and activating it throws instead of being
  // ignored.
  EXPECT_THROW(workspace.activate(second.processIdentifier), std::invalid_argument);
}

TEST_F(SimulatedDesktopTest, AccessibilityReadsReportTheErrorsOfTheRealInterface) {
  // This variable has the same name as the namespace ax. Names such as ax::focusedWindow still
  // resolve, because lookup before :: ignores variables.
  auto& ax = desktop.simulatedAccessibility();
  auto app = desktop.launchApplication("Player", "com.example.player");
  // The true argument is what the fullScreen read below returns, and the new window also becomes
  // the application's focused window.
  auto window = desktop.addWindow(app.processIdentifier, true);
  auto element = desktop.accessibility().applicationElement(app.processIdentifier);

  auto focused = ax.copyAttributeValue(element, ax::focusedWindow);
  ASSERT_TRUE(focused.ok());
  EXPECT_EQ(focused.value, AXValue(window));
  EXPECT_EQ(ax.copyAttributeValue(window, ax::fullScreen).value, AXValue(true));
  EXPECT_EQ(ax.copyAttributeValue(window, "AXMissing").error, AXError::attributeUnsupported);
  EXPECT_EQ(ax.processIdentifier(window).value, app.processIdentifier);

  // A forced error hides the value for this element and attribute, although the same read
  // succeeded above.
  ax.setAttributeError(element, ax::focusedWindow, AXError::cannotComplete);
  EXPECT_EQ(ax.copyAttributeValue(element, ax::focusedWindow).error, AXError::cannotComplete);
  // An attribute that is present but empty reads as noValue, while a name that was never set reads
  // as attributeUnsupported.
  ax.setAttribute(window, "AXEmpty", AXValue{});
  EXPECT_EQ(ax.copyAttributeValue(window, "AXEmpty").error, AXError::noValue);

  ax.setTrusted(false);
  EXPECT_EQ(ax.copyAttributeValue(window, ax::fullScreen).error, AXError::apiDisabled);
  // Trust is restored so that the reads below can report invalid elements instead of apiDisabled.
  ax.setTrusted(true);

  desktop.terminateApplication(app.processIdentifier);
  // The window handle outlives its application, but reading through it now fails. An element can
  // likewise be made for an unknown process; the error shows only on the read.
  EXPECT_EQ(ax.copyAttributeValue(window, ax::fullScreen).error, AXError::invalidUIElement);
  EXPECT_EQ(ax.copyAttributeValue(ax.applicationElement(4242), ax::windows).error, AXError::invalidUIElement);
}

TEST_F(SimulatedDesktopTest, WindowsAccumulateAndOnlySettableAttributesAcceptWrites) {
  auto& ax = desktop.simulatedAccessibility();
  auto app = desktop.launchApplication("Viewer", std::nullopt);
  auto first = desktop.addWindow(app.processIdentifier, false);
  auto second = desktop.addWindow(app.processIdentifier, false);
  auto windows = ax.copyAttributeValue(ax.applicationElement(app.processIdentifier), ax::windows);
  ASSERT_TRUE(windows.value.is<AXValue::List>());
  // get() is dereferenced here, so the assertion above must first prove that the value is a list.
  // The windows come in the order they were added.
  EXPECT_EQ(*windows.value.get<AXValue::List>(), (AXValue::List{first, second}));

  // Attributes are not writable until setSettable() allows it, and a refused write reports the
  // same error as an unknown attribute.
  EXPECT_EQ(ax.setAttributeValue(first, ax::value, "text"), AXError::attributeUnsupported);
  ax.setSettable(first, ax::value, true);
  EXPECT_EQ(ax.setAttributeValue(first, ax::value, "text"), AXError::success);
  EXPECT_EQ(ax.copyAttributeValue(first, ax::value).value, AXValue("text"));
}

}  // namespace

}  // namespace simulated_desktop_tests
