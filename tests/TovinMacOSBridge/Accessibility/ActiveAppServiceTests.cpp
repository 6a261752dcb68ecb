/*
 * Checks how the front application is reported and, for a browser, how the host of the open page
 * is added to its name. The service takes the front application, searches its accessibility tree
 * for a page element, reads an address from it and reduces that to a host; if a step yields
 * nothing, the plain name is returned. The lookup has a limit of 250 ms on a manual clock, so
 * nothing times out until a test advances it. The host extraction and the tree search are also
 * tested alone, where their edge cases are easier to reach.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "TovinMacOSBridge/Accessibility/ActiveAppService.hpp"
#include "TovinMacOSBridge/Accessibility/WebAreaFinder.hpp"
#include "tests/TovinMacOSBridge/support/DesktopFixture.hpp"

namespace active_app_service_tests {

using namespace platform::desktop;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using tovin::ActiveAppInfo;
using tovin::ActiveAppService;
using tovin::WebAreaFinder;

namespace {

// Time moves only when a test says so: the page-host limit and slow trees both wait on it.
class ActiveAppServiceTest : public ::testing::Test {
 protected:
  // A browser window whose page element sits under a toolbar and a group.
  AXNode browserWindow(AXNode page) {
    // Puts the page at depth 2, behind a toolbar, so a lookup has to search the tree and cannot
    // just take the first child.
    return AXNode("AXWindow").children({AXNode("AXToolbar").child(AXNode("AXButton")), AXNode("AXGroup").child(page)});
  }
  // Makes the application frontmost before attaching its tree; the service asks for the front
  // application on each call.
  RunningApplication browser(const std::string& name, const std::string& bundleId, AXNode page) {
    auto application = fixture.front(name, bundleId);
    fixture.tree(application, browserWindow(std::move(page)));
    return application;
  }

  // Declaration order matters: the fixture is built on the clock and the service on both, and they
  // are destroyed in reverse.
  platform::ManualClock clock;
  testing_support::DesktopFixture fixture{clock};
  ActiveAppService service{fixture.desktop.workspace(), fixture.desktop.accessibility(), clock, fixture.logger};
};

}  // namespace

TEST_F(ActiveAppServiceTest, ReportsAnApplicationThatIsNotABrowserAsItIs) {
  fixture.front("TextEdit", "com.apple.TextEdit");
  EXPECT_EQ(service.getActiveAppInfo(), (ActiveAppInfo{"TextEdit", "com.apple.TextEdit"}));
  fixture.front("Tool", std::nullopt);
  EXPECT_EQ(service.getActiveAppInfo(), (ActiveAppInfo{"Tool", std::nullopt}));
  EXPECT_FALSE(service.isWebBrowser(std::nullopt));  // the front application's missing id counts as ""
  fixture.desktop.simulatedWorkspace().clearFrontmost();
  // With no front application the result is an empty name and no id, not an error.
  EXPECT_EQ(service.getActiveAppInfo(), (ActiveAppInfo{"", std::nullopt}));
  EXPECT_THAT(fixture.log(), Not(HasSubstr("[BrowserURL]")));
}

TEST_F(ActiveAppServiceTest, AppendsThePageHostOfABrowser) {
  struct Case {
    std::string name;
    std::string bundleId;
    AXNode page;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Safari", "com.apple.Safari", AXNode("AXWebArea").attribute(ax::url, AXURL{"https://www.example.com/a?b"}),
       "Safari: example.com"},
      {"Google Chrome", "com.google.Chrome", AXNode("AXWebArea").attribute(ax::url, "http://Docs.Example.org:8080/x"),
       "Google Chrome: Docs.Example.org"},
      {"Arc", "company.thebrowser.Browser", AXNode("AXWebView").attribute(ax::url, AXURL{"https://www.www.site.io"}),
       "Arc: www.site.io"},
      {"Microsoft Edge", "com.microsoft.edgemac",
       AXNode("AXWebArea").attribute(ax::description, "Bing at https://www.bing.com/search?q=a\"x and http://b.org"),
       "Microsoft Edge: bing.com"},
      {"Google Chrome", "com.google.Chrome",
       AXNode("AXWebArea").attribute(ax::description, "Bing at https://www.bing.com/search?q=a"), "Google Chrome"},
      {"Microsoft Edge", "com.microsoft.edgemac",
       AXNode("AXWebArea").attribute(ax::url, "about:blank").attribute(ax::description, "https://www.bing.com"),
       "Microsoft Edge"},
      {"Firefox", "org.mozilla.firefox", AXNode("AXGroup").attribute(ax::url, "https://no.page.here"), "Firefox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    browser(c.name, c.bundleId, c.page);
    EXPECT_EQ(service.getActiveAppInfo(), (ActiveAppInfo{c.expected, c.bundleId}));
  }
  // Read once after the loop, so it holds the lines of all the rows.
  const auto log = fixture.log();
  EXPECT_THAT(log, HasSubstr("[INFO] [ActiveAppService.cpp:"));
  EXPECT_THAT(log, HasSubstr("]: [BrowserURL] Success browser: Safari url: example.com\n"));
  EXPECT_THAT(log, HasSubstr("]: [BrowserURL] Failed browser: Google Chrome\n"));
  // The clock was never advanced, so the time limit cannot have run out.
  EXPECT_THAT(log, Not(HasSubstr("Timeout")));
}

TEST_F(ActiveAppServiceTest, GivesUpOnASlowBrowserAskedConcurrentlyAfter250Milliseconds) {
  const auto chrome = browser("Google Chrome", "com.google.Chrome", AXNode("AXWebArea").attribute(ax::url, "https://slow.example"));
  // Every accessibility call for this process now takes a second of clock time, far beyond the
  // limit, so the very first one is too slow.
  fixture.ax().setCallLatency(chrome.processIdentifier, 1s);
  auto info = std::async(std::launch::async, [&] { return service.getActiveAppInfo(); });
  // The time limit and the lookup's first (slow) call are both waiting on the clock.
  while (clock.pendingTimers() < 2) std::this_thread::yield();
  // Advancing before the limit's timer exists would start its 250 ms later, and the get() below
  // could then wait for ever.
  clock.advance(249ms);
  // These 50 ms are real time: they give the other thread a chance to return too early, which
  // would fail the check.
  EXPECT_EQ(info.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  // A timeout costs only the host; the name and id are still reported.
  EXPECT_EQ(info.get(), (ActiveAppInfo{"Google Chrome", "com.google.Chrome"}));
  const auto log = fixture.log();
  EXPECT_THAT(log, HasSubstr("[WARNING] [ActiveAppService.cpp:"));
  EXPECT_THAT(log, HasSubstr("]: [BrowserURL] Timeout browser: com.google.Chrome timeout: 250ms\n"));
  EXPECT_THAT(log, HasSubstr("]: [BrowserURL] Failed browser: Google Chrome\n"));
  EXPECT_LT(log.find("Timeout"), log.find("Failed"));

  // The abandoned lookup finishes on its own; its result goes nowhere.
  fixture.ax().setCallLatency(chrome.processIdentifier, platform::Duration::zero());
  // Releases the call that is still waiting. The latency was set to zero first, so the calls that
  // follow it do not wait on a clock nobody advances any more.
  clock.advance(1s);
}

TEST(ActiveAppServiceHostTest, ExtractsTheHostOfAnAddress) {
  // Credentials, port, path and IPv6 brackets are dropped, and the scheme may be in capitals. A
  // space in the host or a port that is not a number rejects the whole address, and so does a
  // scheme other than http or https.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://www.example.com/path", "example.com"},
      {"http://user:pw@www.Example.COM:8080/x?q#f", "Example.COM"},
      {"https://www.www.x.org", "www.x.org"},
      {"https://[::1]:8080/", "::1"},
      {"HTTPS://host", "host"},
      {"https://h\xC3\xA9llo.de/", "h\xC3\xA9llo.de"},
      {"about:blank", std::nullopt},
      {"file:///tmp/page.html", std::nullopt},
      {"example.com/path", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://host:port/", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, host] : cases) {
    EXPECT_EQ(ActiveAppService::extractHostFromURL(address), host) << address;
  }
  // Takes the first address in the text and stops at the quote, which cannot be part of it.
  EXPECT_EQ(ActiveAppService::extractURLFromString("see <https://a.b/c'd> or http://e.f"), "https://a.b/c");
  EXPECT_EQ(ActiveAppService::extractURLFromString("ftp://a.b"), std::nullopt);
}

TEST_F(ActiveAppServiceTest, WebAreaSearchHonoursDepthSkipAndWidthLimits) {
  auto& ax = fixture.ax();
  const auto app = fixture.front("Browser", "com.example.browser");
  // Wraps the leaf in the given number of parents, so with the root at depth 0 the leaf sits at a
  // depth equal to levels.
  const auto chain = [](int levels, AXNode leaf, const std::string& role = "AXGroup") {
    for (int i = 0; i < levels; ++i) leaf = AXNode(role).child(leaf);
    return leaf;
  };
  // Builds a new tree for each call and returns the title of the element found, so a test can tell
  // which of several candidates was chosen.
  const auto find = [&](const AXNode& window, int maxDepth) {
    const AXTree tree(ax, app.processIdentifier, window);
    const auto found = WebAreaFinder::findWebArea(ax, tree.root(), 0, maxDepth);
    return found ? ax.attributeValue(*found, ax::title) : AXValue("none");
  };
  const auto page = AXNode("AXWebArea").attribute(ax::title, "page");
  EXPECT_EQ(find(chain(10, page), 10), AXValue("page"));   // depth 10 is examined
  EXPECT_EQ(find(chain(11, page), 10), AXValue("none"));
  EXPECT_EQ(find(chain(15, page), 15), AXValue("page"));
  // Below depth 3 the search does not enter skipped roles, nor elements with over 30 children.
  EXPECT_EQ(find(chain(2, chain(1, page, "AXButton")), 10), AXValue("page"));
  // The button is at depth 3 here and is not entered, though the page below it is well within the
  // limit of 10. One level higher, in the line above, it was.
  EXPECT_EQ(find(chain(3, chain(1, page, "AXButton")), 10), AXValue("none"));
  std::vector<AXNode> wide(30, AXNode("AXStaticText"));
  // The page comes last of 31 children, so finding it means the search went through the whole
  // list.
  wide.push_back(page);
  EXPECT_EQ(find(chain(2, AXNode("AXList").children(wide)), 10), AXValue("page"));   // depth 2
  EXPECT_EQ(find(chain(3, AXNode("AXList").children(wide)), 10), AXValue("none"));   // 31 children at depth 3
  // A priority role with an address stands for the page; priority children are searched first.
  EXPECT_EQ(find(AXNode("AXWindow").children({chain(2, AXNode("AXWebArea").attribute(ax::title, "deep")),
                                              AXNode("AXWebView").attribute(ax::title, "view").attribute(ax::url, "x")}),
                 10),
            AXValue("view"));
  // The same tree as above but without the address: the web view no longer counts as a page, and
  // the search goes on to the web area at depth 2, which needs no address.
  EXPECT_EQ(find(AXNode("AXWindow").children({chain(2, AXNode("AXWebArea").attribute(ax::title, "deep")),
                                              AXNode("AXWebView").attribute(ax::title, "view")}),
                 10),
            AXValue("deep"));
}

}  // namespace active_app_service_tests
