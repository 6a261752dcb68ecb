#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TovinMacOSBridge/Accessibility/EditorFileCollector.hpp"
#include "tests/TovinMacOSBridge/support/WindowTrees.hpp"

namespace editor_file_collector_tests {

using namespace platform::desktop;
using testing::ElementsAre;
using testing_support::focusedWindow;
using testing_support::nested;
using testing_support::staticText;
using tovin::EditorFileCollector;

namespace {

class EditorFileCollectorTest : public ::testing::Test {
 protected:
  std::optional<EditorFileCollector::Extraction> collect(const std::string& name = "Visual Studio Code",
                                                         std::optional<std::string> bundleId = "com.microsoft.VSCode") {
    return collector.collectOpenFileNamesIfSupported(name, bundleId);
  }
  RunningApplication editor() { return fixture.front("Visual Studio Code", "com.microsoft.VSCode"); }

  testing_support::DesktopFixture fixture;
  EditorFileCollector collector{fixture.desktop.workspace(), fixture.desktop.accessibility()};
};

}  // namespace

TEST_F(EditorFileCollectorTest, RecognisesTheEditorsByBundleIdOrByNamePart) {
  struct Case {
    std::string name;
    std::optional<std::string> bundleId;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"Visual Studio Code - Insiders", "com.example.elsewhere", true},  // name part
      {"Anything", "COM.MICROSOFT.VSCODE", true},                       // id, any case
      {"Code", "com.visualstudio.code", true},
      {"Cursor", std::nullopt, true},
      {"My VS Code build", std::nullopt, true},
      {"Windsurf Next", "x", true},
      {"Tool", "com.google.antigravity", true},
      {"Safari: vscode.dev", "com.apple.Safari", true},  // a decorated browser name still counts
      {"TextEdit", "com.apple.TextEdit", false},
      {"Code", "com.microsoft.vscode.helper", false},  // ids compare whole
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EditorFileCollector::isSupported(c.name, c.bundleId), c.supported) << c.name;
  }
}

TEST_F(EditorFileCollectorTest, CollectsTabTitlesAndFileTreeRowsOnceEachSorted) {
  focusedWindow(
      fixture, editor(),
      AXNode("AXWindow").attribute(ax::title, "main.cpp — project").children({
          AXNode("AXSplitGroup").children({
              AXNode("AXScrollArea").child(AXNode("AXOutline").attribute(ax::roleDescription, "outline").children({
                  AXNode("AXRow").child(AXNode("AXCell").child(staticText("src"))),
                  AXNode("AXRow").child(staticText("main.cpp")),
                  AXNode("AXRow").child(staticText("zeta.txt")),
              })),
              AXNode("AXGroup").children({
                  AXNode("AXRadioButton").attribute(ax::title, "main.cpp"),
                  AXNode("AXRadioButton").attribute(ax::title, "README.md"),
                  AXNode("AXRadioButton").attribute(ax::title, " Notes.md "),  // kept with its spaces
                  AXNode("AXButton").attribute(ax::title, "  \n "),             // blank: not a text
              }),
          }),
          AXNode("AXStaticText").attribute(ax::description, "Übersicht").attribute(ax::value, std::int64_t{3}),
      }));
  const auto result = collect();
  ASSERT_TRUE(result);
  // Code-point order: the space first, capitals before small letters, then beyond ASCII.
  EXPECT_THAT(result->texts, ElementsAre(" Notes.md ", "README.md", "main.cpp", "main.cpp — project", "src",
                                         "zeta.txt", "Übersicht"));
}

TEST_F(EditorFileCollectorTest, ReadsLabelsAndTheTitleElement) {
  auto tree = focusedWindow(fixture, editor(),
                            AXNode("AXWindow").children({AXNode("AXCell").attribute("AXLabelValue", "label.md").id("cell"),
                                                         staticText("titled.md").id("title")}));
  fixture.ax().setAttribute(tree["cell"], "AXTitleUIElement", tree["title"]);
  const auto result = collect();
  ASSERT_TRUE(result);
  EXPECT_THAT(result->texts, ElementsAre("label.md", "titled.md"));
}

TEST_F(EditorFileCollectorTest, StopsBelowLevelTwentyFiveButHarvestsATabStripThere) {
  // The window is level 0: level 25 is read, level 26 is not, except for the tabs of a tab
  // strip at level 25, which are read with their children.
  auto tree = focusedWindow(
      fixture, editor(),
      AXNode("AXWindow").children({
          nested(24, AXNode("AXTabGroup").attribute(ax::title, "level25").children({
                         AXNode("AXRadioButton").attribute(ax::title, "deep.cpp").id("tab").child(staticText("deep.h")),
                         staticText("level26"),
                     })).id("chain"),
      }));
  // The tab group lies under 24 groups below the window.
  auto tabGroup = tree["chain"];
  for (int level = 1; level < 25; ++level) {
    tabGroup = *fixture.ax().attributeValue(tabGroup, ax::children).get<AXValue::List>()->front().get<AXElement>();
  }
  fixture.ax().setAttribute(tabGroup, "AXTabs", AXValue::List{tree["tab"]});
  const auto result = collect();
  ASSERT_TRUE(result);
  EXPECT_THAT(result->texts, ElementsAre("deep.cpp", "deep.h", "level25"));
}

TEST_F(EditorFileCollectorTest, SkipsMinimizedWindows) {
  const auto application = editor();
  auto minimized = fixture.tree(application, AXNode("AXWindow").attribute("AXMinimized", true).child(staticText("hidden.cpp")));
  auto open = fixture.tree(application, AXNode("AXWindow").attribute("AXMinimized", false).child(staticText("open.cpp")));
  const auto element = fixture.ax().registerApplication(application.processIdentifier);
  // No focused window: every window of the list, minimized ones skipped.
  fixture.ax().setAttribute(element, ax::windows, AXValue::List{minimized.root(), open.root()});
  auto result = collect();
  ASSERT_TRUE(result);
  EXPECT_THAT(result->texts, ElementsAre("open.cpp"));

  // A minimized focused window is the only window considered: nothing.
  fixture.ax().setAttribute(element, ax::focusedWindow, minimized.root());
  EXPECT_FALSE(collect());
}

TEST_F(EditorFileCollectorTest, AbsentWhenNothingCanBeRead) {
  // Not an editor: no Accessibility call at all.
  fixture.front("TextEdit", "com.apple.TextEdit");
  const auto calls = fixture.ax().callCount();
  EXPECT_FALSE(collect("TextEdit", "com.apple.TextEdit"));
  EXPECT_EQ(fixture.ax().callCount(), calls);

  // An editor without windows, or whose window shows no text: absent, not an empty list.
  const auto application = editor();
  EXPECT_FALSE(collect());
  focusedWindow(fixture, application, AXNode("AXWindow").child(AXNode("AXGroup").child(staticText("   "))));
  EXPECT_FALSE(collect());

  // Without trust nothing is walked.
  focusedWindow(fixture, application, AXNode("AXWindow").child(staticText("file.cpp")));
  ASSERT_TRUE(collect());
  fixture.ax().setTrusted(false);
  EXPECT_FALSE(collect());
  fixture.ax().setTrusted(true);

  // No front application.
  fixture.desktop.simulatedWorkspace().clearFrontmost();
  EXPECT_FALSE(collect());
}

TEST_F(EditorFileCollectorTest, ReadsEachAttributeOfAnElementOnce) {
  // Every read is a round trip to the editor on a real desktop. Per element: its role and role
  // description, its five child lists, its four texts and its title element: twelve reads,
  // also for the tabs of a strip (counted by their roles, harvested and then visited).
  const auto application = editor();
  const auto callsFor = [&](std::vector<AXNode> content) {
    focusedWindow(fixture, application, AXNode("AXWindow").children(std::move(content)));
    const auto before = fixture.ax().callCount();
    EXPECT_TRUE(collect());
    return fixture.ax().callCount() - before;
  };
  const auto bare = callsFor({staticText("only.cpp")});
  const auto full = callsFor({
      staticText("only.cpp"),
      AXNode("AXSplitGroup").children({
          AXNode("AXGroup").children({AXNode("AXRadioButton").attribute(ax::title, "a.cpp"),
                                      AXNode("AXRadioButton").attribute(ax::title, "b.cpp")}),
          AXNode("AXOutline").children({staticText("src"), staticText("lib")}),
      }),
  });
  EXPECT_EQ(full - bare, 7u * 12u);  // seven more elements
}

}  // namespace editor_file_collector_tests
