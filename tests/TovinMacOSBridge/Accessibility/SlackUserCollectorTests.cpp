/*
 * Checks how user names are picked out of Slack's accessibility tree, using simulated windows and
 * a clock that the tests move. The fixture brings Slack to the front, builds a window and runs the
 * collector on that same desktop; the tests then compare the returned names and, in several cases,
 * the log. Two routes are covered: a harvest below the web area, limited to a band of depths, and
 * a search for the direct messages header when the window has no web area. An absent result (not
 * Slack, or nothing readable) is kept apart from an empty list of names. The last two tests call
 * the static text filters without a desktop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "TovinMacOSBridge/Accessibility/SlackUserCollector.hpp"
#include "tests/support/RegexOracle.hpp"
#include "tests/TovinMacOSBridge/support/WindowTrees.hpp"

namespace slack_user_collector_tests {

using namespace platform::desktop;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing_support::focusedWindow;
using testing_support::nested;
using testing_support::staticText;
using tovin::SlackUserCollector;

namespace {

// A harvested text at `depth` below the web area (the web area's children lie at depth 1).
AXNode atDepth(int depth, AXNode leaf) { return nested(depth - 1, std::move(leaf)); }

class SlackUserCollectorTest : public ::testing::Test {
 protected:
  // The defaults are a name and bundle id that both identify Slack, so a test that passes nothing
  // gets past the application check and any absent result has another cause.
  std::optional<SlackUserCollector::Extraction> collect(const std::string& name = "Slack",
                                                        std::optional<std::string> bundleId = "com.tinyspeck.slackmacgap") {
    return collector.collectSlackUsersIfSupported(name, bundleId);
  }
  RunningApplication slack() { return fixture.front("Slack", "com.tinyspeck.slackmacgap"); }
  // Slack's window: a toolbar, then the page under a group.
  void webPage(std::vector<AXNode> content) {
    // The toolbar text is a plausible name placed outside the web area: if it shows up in a result
    // or the log, the harvest has left the page.
    focusedWindow(fixture, slack(),
                  AXNode("AXWindow").children({AXNode("AXToolbar").child(staticText("Zoe Toolbar")),
                                               AXNode("AXGroup").child(AXNode("AXWebArea").children(std::move(content)))}));
  }

  // Members are built from top to bottom, and each one needs those above it: the fixture takes the
  // clock, and the collector takes the fixture's desktop and logger. Keep this order.
  platform::ManualClock clock;
  testing_support::DesktopFixture fixture{clock};
  SlackUserCollector collector{fixture.desktop.workspace(), fixture.desktop.accessibility(), clock, fixture.logger};
};

}  // namespace

// Either argument is enough on its own, and letter case is ignored in both. The name must match as
// a whole, since "Slack Helper" and a browser title that contains "slack" are refused.
TEST_F(SlackUserCollectorTest, RecognisesSlackByNameOrBundleId) {
  struct Case {
    std::string name;
    std::optional<std::string> bundleId;
    bool slack;
  };
  const std::vector<Case> cases = {
      {"Slack", std::nullopt, true},         {"sLaCk", "x", true},
      {"Chat", "com.tinyspeck.slackmacgap", true}, {"Chat", "COM.SLACK.SLACK", true},
      {"Slack Helper", std::nullopt, false}, {"Safari: app.slack.com", "com.apple.Safari", false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SlackUserCollector::isSlackApp(c.name, c.bundleId), c.slack) << c.name;
}

// The depths 16 to 20 put one name on each side of the accepted band 17-19 and one on each depth
// inside it. The wrongly shaped texts all sit at depth 18, so that their depth cannot be what
// rejects them.
TEST_F(SlackUserCollectorTest, TakesNamesOnlyFromTheDepthBandOfTheWebArea) {
  webPage({
      atDepth(16, staticText("Dora Decoy")),
      atDepth(17, staticText("Bob Jones")),
      atDepth(18, staticText("  Alice Smith\n")),
      atDepth(19, staticText("Carla Diaz")),
      atDepth(20, staticText("Evan Decoy")),
      atDepth(18, AXNode("AXGroup").attribute(ax::description, "Direct message with Frank, 2 unread")),
      // Shaped wrong, in the band.
      atDepth(18, staticText("10:42 AM")),
      atDepth(18, staticText("Design (team)")),
      atDepth(18, staticText("J. Doe")),
      atDepth(18, staticText("#general")),
      atDepth(18, staticText("@here")),
      atDepth(18, staticText("Channels")),
      atDepth(18, staticText("x")),
      atDepth(18, staticText("A name far too long to be one of the partners")),
  });
  // The page lists Bob before Alice, yet Alice comes first: the names are returned sorted, not in
  // page order. The padding around "  Alice Smith\n" is gone, and "Frank" is cut out of the
  // description, without its prefix and unread count.
  const auto result = collect();
  ASSERT_TRUE(result);
  EXPECT_THAT(result->users, ElementsAre("Alice Smith", "Bob Jones", "Carla Diaz", "Frank"));

  const auto log = fixture.log();
  EXPECT_THAT(log, HasSubstr("Found AXWebArea, searching for DMs inside it"));
  // The page holds 14 texts. The single letter and the 45-character sentence are dropped before
  // the count, which leaves 12: four accepted and eight rejected with a logged reason.
  EXPECT_THAT(log, HasSubstr("Extracted 12 text items from sidebar"));
  EXPECT_THAT(log, HasSubstr("✓ USER: 'Alice Smith' from value at depth 18, role: AXStaticText"));
  EXPECT_THAT(log, HasSubstr("✓ USER: 'Frank' from description at depth 18, role: AXGroup"));
  EXPECT_THAT(log, HasSubstr("✗ REJECTED: 'Dora Decoy' - depth 16 outside 17-19 (depth 16, role: AXStaticText)"));
  EXPECT_THAT(log, HasSubstr("✗ REJECTED: 'Evan Decoy' - depth 20 outside 17-19"));
  EXPECT_THAT(log, HasSubstr("✗ REJECTED: '10:42 AM' - time marker"));
  EXPECT_THAT(log, HasSubstr("✗ REJECTED: 'Design (team)' - parentheses"));
  EXPECT_THAT(log, HasSubstr("✗ REJECTED: 'J. Doe' - contains dot"));
  EXPECT_THAT(log, HasSubstr("✗ REJECTED: '#general' - starts with # or @"));
  EXPECT_THAT(log, HasSubstr("✗ REJECTED: '@here' - starts with # or @"));
  EXPECT_THAT(log, HasSubstr("✗ REJECTED: 'Channels' - failed isLikelyUserName"));
  EXPECT_THAT(log, Not(HasSubstr("'x'")));
  EXPECT_THAT(log, Not(HasSubstr("Zoe Toolbar")));  // outside the web area
  EXPECT_THAT(log, HasSubstr(R"(Web area search found 4 users: ["Alice Smith", "Bob Jones", "Carla Diaz", "Frank"])"));
  // No Accessibility call takes time here, and the manual clock does not move.
  EXPECT_THAT(log, HasSubstr("SlackUserCollector: Found 4 users in 0.0ms"));
}

// "Ivan Before" has the shape of a name but precedes the header, so it is not taken. "Carol 3"
// loses its trailing count, and one row yields two users, Dave from its title and Erin from its
// description.
TEST_F(SlackUserCollectorTest, WithoutAWebAreaReadsTheEntriesAfterTheDirectMessagesHeader) {
  focusedWindow(fixture, slack(),
                AXNode("AXWindow").child(AXNode("AXGroup").children({
                    staticText("Channels"),
                    staticText("Ivan Before"),
                    AXNode("AXStaticText").attribute(ax::value, "Direct Messages"),
                    AXNode("AXRow").child(staticText("Carol 3")),
                    AXNode("AXRow").attribute(ax::title, "Dave").attribute(ax::description, "Direct message with Erin, away"),
                    AXNode("AXRow").child(staticText("report.pdf")),
                    staticText("Apps"),
                })));
  const auto result = collect();
  ASSERT_TRUE(result);
  EXPECT_THAT(result->users, ElementsAre("Carol", "Dave", "Erin"));
  EXPECT_THAT(fixture.log(), HasSubstr("Found DM header at depth 2, role: AXStaticText"));
  EXPECT_THAT(fixture.log(), Not(HasSubstr("Found AXWebArea")));
}

TEST_F(SlackUserCollectorTest, TheHarvestBudgetEndsTheSearchKeepingWhatWasFound) {
  // Pre-order count: the web area, 18 elements down to the early name, the wide group and its
  // rows, then 18 elements down to the late name, which is element 38 + rows.
  const auto page = [](int rows) {
    std::vector<AXNode> wide(static_cast<std::size_t>(rows), AXNode("AXCell"));
    return std::vector<AXNode>{atDepth(18, staticText("Early Name")), AXNode("AXGroup").children(std::move(wide)),
                               atDepth(18, staticText("Late Name"))};
  };
  // The fixed elements number 1 + 18 + 1 + 18 = 38, so with budget - 38 rows the late name is
  // exactly the last element the budget admits. If the shape of the page changes, this 38 must
  // change with it.
  const int lastRowsThatFit = static_cast<int>(SlackUserCollector::harvestElementBudget) - 38;
  webPage(page(lastRowsThatFit));
  auto result = collect();
  ASSERT_TRUE(result);
  EXPECT_THAT(result->users, ElementsAre("Early Name", "Late Name"));

  // One more row makes the late name element budget + 1. It is lost, while the early name, element
  // 19, is still returned.
  webPage(page(lastRowsThatFit + 1));
  result = collect();
  ASSERT_TRUE(result);
  EXPECT_THAT(result->users, ElementsAre("Early Name"));
}

// The filler alone uses up the whole budget, and it lies before the header, so the search stops
// without reaching "Direct Messages". Running out is not treated as a failure.
TEST_F(SlackUserCollectorTest, TheHeaderSearchBudgetEndsItQuietly) {
  std::vector<AXNode> filler(SlackUserCollector::headerSearchElementBudget, AXNode("AXCell"));
  focusedWindow(fixture, slack(),
                AXNode("AXWindow").children({AXNode("AXGroup").children(std::move(filler)),
                                             AXNode("AXGroup").children({staticText("Direct Messages"), staticText("Late Lisa")})}));
  const auto result = collect();
  ASSERT_TRUE(result);
  EXPECT_THAT(result->users, IsEmpty());  // an empty list, not an absent result
  EXPECT_THAT(fixture.log(), Not(HasSubstr("Found DM header")));
}

TEST_F(SlackUserCollectorTest, ElapsedTimeCountsTheSlownessOfAnApplicationAskedConcurrently) {
  const auto application = slack();
  focusedWindow(fixture, application,
                AXNode("AXWindow").child(AXNode("AXWebArea").child(atDepth(18, staticText("Slow Sam")))));
  // Every call into the slow application takes 2 ms of the manual clock.
  fixture.ax().setCallLatency(application.processIdentifier, std::chrono::milliseconds(2));
  // The collector must run on another thread: its calls wait for the manual clock, and this thread
  // is the one that moves it. Called directly, collect() would wait for time that nobody advances.
  auto outcome = std::async(std::launch::async, [&] { return collect(); });
  while (outcome.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // The clock moves only while a timer is pending, that is, while a call is waiting. Advancing
    // it at other moments would add time that no call had taken.
    if (clock.pendingTimers() > 0) clock.advance(std::chrono::milliseconds(2));
    std::this_thread::yield();
  }
  // Taking the result first ensures that the worker has finished before the log is read.
  const auto result = outcome.get();
  ASSERT_TRUE(result);
  EXPECT_THAT(result->users, ElementsAre("Slow Sam"));
  EXPECT_THAT(fixture.log(), HasSubstr("SlackUserCollector: Found 1 users in "));
  EXPECT_THAT(fixture.log(), Not(HasSubstr("Found 1 users in 0.0ms")));
}

// The steps share one desktop and build on each other, each changing a single condition. A window
// without content gives an empty list; a different application, no window, no accessibility trust
// or no front application gives no result.
TEST_F(SlackUserCollectorTest, AbsentWhenNotSlackOrNothingCanBeRead) {
  fixture.front("Discord", "com.hnc.Discord");
  EXPECT_FALSE(collect("Discord", "com.hnc.Discord"));
  const auto application = slack();
  EXPECT_FALSE(collect());  // no window
  focusedWindow(fixture, application, AXNode("AXWindow"));
  const auto empty = collect();
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->users, IsEmpty());
  fixture.ax().setTrusted(false);
  EXPECT_FALSE(collect());
  // Trust is restored so that the final absent result can come only from the missing front
  // application.
  fixture.ax().setTrusted(true);
  fixture.desktop.simulatedWorkspace().clearFrontmost();
  EXPECT_FALSE(collect());
}

// Many cases come in pairs that mark a limit: 50 characters pass and 51 fail, "Channels" fails and
// "Channels2" passes, "a/b" has two non-empty pieces and fails while "a//" has one and passes.
// When a rule is changed, check both halves of its pair.
TEST(SlackUserNameFilter, AcceptsNamesAndRejectsEverythingElse) {
  struct Case {
    std::string text;
    bool likely;
  };
  const std::vector<Case> cases = {
      {"Dana", true},
      {"Zoë Ångström", true},
      {"/abc", true},  // one piece once the empty ones are dropped
      {"x", false},    // too short
      {std::string(51, 'a'), false},
      {std::string(50, 'a'), true},
      {"https://team.example", false},
      {"http://x", false},
      {"acme.com team", false},
      {"Channels", false},  // stop list, any case
      {"cHaNnElS", false},
      {"mentions & REACTIONS", false},
      {"Channels2", true},  // the stop list compares whole texts
      {"10:42 am", false},
      {"Re: PM", false},
      {"Note: hi", true},  // a colon alone is fine
      {"a/b", false},
      {"a//", true},
      {"2.5 MB", false},
      {"12 KB", false},
      {"Bigger GB", false},
      {"12.5", false},  // starts with a digit and has a full stop
      {"½.x", false},   // any numeric first character
      {"3 Musketeers", true},
      {"#random", false},
      {"report.pdf", false},
      {"photo.jpg", false},
      {"plan.doc", false},
      {"shot.png", false},
      {"report.PDF", true},  // suffixes compare exactly
  };
  for (const auto& c : cases) EXPECT_EQ(SlackUserCollector::isLikelyUserName(c.text), c.likely) << c.text;
}

// The sample pieces mix ASCII digits, digits of other scripts, a fraction character, several kinds
// of white space and plain letters, because the hand-written removal has to agree with the
// expression on which characters count as digits and as space.
TEST(SlackTrailingNumber, RemovedAsTheRegularExpressionRemovesIt) {
  // The expression the removal implements; the one-pass version must agree on every text.
  testing_support::expectSameAsRegex(R"(\s*\d+\s*$)", "", SlackUserCollector::withoutTrailingNumber,
                                     {"1", "42", "\u0663", "\uFF17", "\u00BD", " ", "\t", "\n", "\r\n", "\u00A0",
                                      "\u2028", "a", "Zoë", "-"});
  EXPECT_EQ(SlackUserCollector::withoutTrailingNumber("Carol 3"), "Carol");
  // A header value of 40,000 digits (which took a backtracking engine seconds) is handled at
  // once, whether the digits end it or not.
  const std::string digits(40000, '7');
  // With a final "x" nothing may be removed. A search that restarts at each digit and runs to the
  // "x" would take about 40,000 × 40,000 / 2 = 800 million steps.
  EXPECT_EQ(SlackUserCollector::withoutTrailingNumber(digits + "x"), digits + "x");
  EXPECT_EQ(SlackUserCollector::withoutTrailingNumber("Dana " + digits + " "), "Dana");
}

}  // namespace slack_user_collector_tests
