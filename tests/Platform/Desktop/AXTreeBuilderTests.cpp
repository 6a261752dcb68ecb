/*
 * Checks the simulated accessibility tree that desktop tests build on: what is declared as nested
 * nodes must read back through the same attribute calls a client would make. Each test starts from
 * a fresh simulated desktop with one launched application, attaches a tree to that process or uses
 * its application element, and then compares values and error codes. Latency runs on a manual
 * clock, so a slow application stays slow until the test advances the time. Launch notices are
 * delivered through a loop, which has to be drained before their effects are read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "Platform/Desktop/AXTreeBuilder.hpp"
#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "tests/support/LoopThread.hpp"

namespace ax_tree_builder_tests {

namespace {

using namespace platform::desktop;
using namespace std::chrono_literals;

// The members are built in declaration order: the desktop needs the clock, and the application is
// launched on the desktop. Reordering them would use a member before it is constructed.
class AXTreeBuilderTest : public ::testing::Test {
 protected:
  SimulatedAccessibility& ax() { return desktop.simulatedAccessibility(); }
  AXValue read(const AXElement& element, const char* name) { return ax().copyAttributeValue(element, name).value; }

  platform::ManualClock clock;
  SimulatedDesktop desktop{clock};
  RunningApplication app = desktop.launchApplication("Editor", "com.example.editor");
};

TEST_F(AXTreeBuilderTest, BuildsNamedElementsWithChildrenParentsAndAttributes) {
  // The last argument is the parent given to the tree's root, so the window's AXParent is the
  // application's element. Only nodes with an id can be looked up by name later.
  const AXTree tree(ax(), app.processIdentifier,
                    AXNode("AXWindow").attribute("AXTitle", "Doc").children({
                        AXNode("AXGroup").id("group").child(AXNode("AXTextArea").id("field").caret(2)),
                        AXNode("AXButton").settable("AXValue").error("AXTitle", AXError::cannotComplete),
                    }),
                    ax().registerApplication(app.processIdentifier));
  const auto& field = tree["field"];
  EXPECT_EQ(read(field, "AXRole"), AXValue("AXTextArea"));
  EXPECT_EQ(read(field, "AXParent"), AXValue(tree["group"]));
  EXPECT_EQ(read(field, "AXSelectedTextRange"), AXValue(AXRange{2, 0}));
  EXPECT_EQ(read(tree["group"], "AXParent"), AXValue(tree.root()));
  // Registering the same process again has to give an element equal to the one passed as the
  // parent above.
  EXPECT_EQ(read(tree.root(), "AXParent"), AXValue(ax().registerApplication(app.processIdentifier)));
  const auto children = read(tree.root(), "AXChildren");
  ASSERT_TRUE(children.is<AXValue::List>());
  ASSERT_EQ(children.get<AXValue::List>()->size(), 2u);
  // The button has no id, so it is reached by its position: the group is child 0 and the button
  // child 1.
  const auto button = *children.get<AXValue::List>()->at(1).get<AXElement>();
  EXPECT_EQ(ax().copyAttributeValue(button, "AXTitle").error, AXError::cannotComplete);
  EXPECT_EQ(ax().isAttributeSettable(button, "AXValue").value, true);
  EXPECT_EQ(ax().processIdentifier(field).value, app.processIdentifier);

  const auto names = ax().copyAttributeNames(field).value;
  for (const char* name : {"AXRole", "AXParent", "AXSelectedTextRange"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // An unknown id throws instead of giving an empty element, so a misspelt name in a test shows up
  // at the lookup.
  EXPECT_THROW(tree["missing"], std::out_of_range);
}

TEST_F(AXTreeBuilderTest, EditableTextCountsUtf16UnitsAndReadsRangesOfTheCurrentValue) {
  // The text is h, é, an emoji and an exclamation mark: 8 bytes of UTF-8, but 1 + 1 + 2 + 1 = 5
  // UTF-16 units, because the emoji takes a surrogate pair.
  const AXTree tree(ax(), app.processIdentifier, AXNode("AXTextField").text("h\xC3\xA9\xF0\x9F\x98\x80!"));
  const auto& field = tree.root();
  EXPECT_EQ(read(field, "AXNumberOfCharacters"), AXValue(std::int64_t{5}));
  const auto range = [&](AXValue parameter) { return ax().copyParameterizedAttributeValue(field, "AXStringForRange", parameter); };
  // Location 1 with length 3 covers é (one unit) and both halves of the emoji's pair.
  EXPECT_EQ(range(AXRange{1, 3}).value, AXValue("\xC3\xA9\xF0\x9F\x98\x80"));
  // 4 + 2 = 6 ends past the 5 units. Such a range is refused, not shortened to what is there.
  EXPECT_EQ(range(AXRange{4, 2}).error, AXError::illegalArgument);
  EXPECT_EQ(range(AXRange{-1, 2}).error, AXError::illegalArgument);
  EXPECT_EQ(range("not a range").error, AXError::illegalArgument);

  ASSERT_EQ(ax().setAttributeValue(field, "AXValue", "new text"), AXError::success);
  // Units 4 to 7 of the new 8-unit value. The old text had only 5 units, so this range succeeds
  // only if the reader follows the value just written.
  EXPECT_EQ(range(AXRange{4, 4}).value, AXValue("text"));
}

TEST_F(AXTreeBuilderTest, FocusSetsTheSystemWideAndApplicationFocusedElement) {
  const AXTree tree(ax(), app.processIdentifier, AXNode("AXWindow").child(AXNode("AXTextArea").id("field").focused()));
  EXPECT_EQ(read(ax().systemWideElement(), "AXFocusedUIElement"), AXValue(tree["field"]));
  EXPECT_EQ(read(ax().applicationElement(app.processIdentifier), "AXFocusedUIElement"), AXValue(tree["field"]));
  // An empty element clears the focus, after which the attribute reports that it has no value.
  ax().focus({});
  EXPECT_EQ(ax().copyAttributeValue(ax().systemWideElement(), "AXFocusedUIElement").error, AXError::noValue);
}

TEST_F(AXTreeBuilderTest, WriteErrorsAnswerWritesOnly) {
  const auto element = ax().applicationElement(app.processIdentifier);
  ax().setSettable(element, "AXManualAccessibility", true);
  // The attribute is settable, so the error comes from this setting alone. A refused write must
  // also leave the value unset, and setting the error to success lifts it again.
  ax().setWriteError(element, "AXManualAccessibility", AXError::cannotComplete);
  EXPECT_EQ(ax().setAttributeValue(element, "AXManualAccessibility", true), AXError::cannotComplete);
  EXPECT_TRUE(ax().attributeValue(element, "AXManualAccessibility").isEmpty());
  ax().setWriteError(element, "AXManualAccessibility", AXError::success);
  EXPECT_EQ(ax().setAttributeValue(element, "AXManualAccessibility", true), AXError::success);
  EXPECT_EQ(read(element, "AXManualAccessibility"), AXValue(true));
}

TEST_F(AXTreeBuilderTest, ASlowApplicationAskedConcurrentlyAnswersWhenItsLatencyHasPassedOnTheClock) {
  const auto other = desktop.launchApplication("Other", "com.example.other");
  ax().setCallLatency(app.processIdentifier, 1s);
  // The call blocks until the manual clock moves, so it needs a thread of its own. The loop below
  // waits until its timer is registered; advancing the clock earlier would leave the call waiting
  // for a second that nobody adds.
  auto slow = std::async(std::launch::async, [&] { return ax().copyAttributeValue(ax().applicationElement(app.processIdentifier), "AXRole"); });
  while (clock.pendingTimers() == 0) std::this_thread::yield();
  // Other applications answer at once meanwhile.
  EXPECT_EQ(read(ax().applicationElement(other.processIdentifier), "AXRole"), AXValue("AXApplication"));
  // A zero wait only polls: the call must still be pending, as no time has passed on the clock.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(slow.get().value, AXValue("AXApplication"));
  // Without this reset the read below would block for good, since this thread is the one that
  // advances the clock.
  ax().setCallLatency(app.processIdentifier, platform::Duration::zero());
  EXPECT_EQ(read(ax().applicationElement(app.processIdentifier), "AXRole"), AXValue("AXApplication"));
}

TEST_F(AXTreeBuilderTest, LaunchesWithABundleLocationAndAReusedProcessId) {
  testing_support::LoopThread loop;
  std::vector<AXValue> rolesSeenAtLaunch;
  const auto token = desktop.workspace().addObserver(WorkspaceNotification::didLaunchApplication, loop.loop(), [&](const WorkspaceEvent& event) {
    rolesSeenAtLaunch.push_back(ax().copyAttributeValue(ax().applicationElement(event.application->processIdentifier), "AXRole").value);
  });
  const int pid = app.processIdentifier;
  desktop.terminateApplication(pid);
  const auto reborn = desktop.launchApplication({"Reborn", "com.example.reborn", "/Applications/Reborn.app", pid});
  EXPECT_EQ(reborn.processIdentifier, pid);
  EXPECT_EQ(reborn.bundleURL, std::filesystem::path("/Applications/Reborn.app"));
  // The process id now belongs to Reborn, so a second launch with it is refused. It must not be
  // announced either: the list at the end holds exactly one role.
  EXPECT_THROW(desktop.launchApplication({"Twin", std::nullopt, std::nullopt, pid}), std::invalid_argument);
  // Lets the queued launch notice run before the observer is removed and its results are compared.
  loop.drain();
  desktop.workspace().removeObserver(token);
  // The application's element exists before launch observers hear of it.
  EXPECT_EQ(rolesSeenAtLaunch, std::vector<AXValue>{AXValue("AXApplication")});
}

}  // namespace

}  // namespace ax_tree_builder_tests
