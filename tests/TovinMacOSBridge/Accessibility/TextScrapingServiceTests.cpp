/*
 * Checks how the text around the caret is read from the focused element, cut to at most 3000 units
 * or characters and returned with the selection relative to the cut. The fixture tests build a
 * simulated window, focus a node and call the service, which finds a text element, picks a primary
 * selection, reads a window of text and adapts it to certain web editors. Other tests call the
 * steps directly: the window arithmetic, the cutting of a value read whole, the choice of range,
 * the search and the description. Positions of {-1, -1} stand for no selection, which differs from
 * a caret at 0.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovinMacOSBridge/Accessibility/TextScrapingService.hpp"
#include "tests/TovinMacOSBridge/support/DesktopFixture.hpp"

namespace text_scraping_service_tests {

using namespace platform::desktop;
using tovin::ScrapedText;
using tovin::SelectionRange;
using tovin::TextScrapingService;

namespace {

// A text of `length` ASCII letters, so that a window of it is easy to name.
std::string letters(std::size_t length) {
  std::string text(length, ' ');
  // The letters repeat every 26 positions, and each takes one byte, one UTF-16 unit and one
  // character, so an expected window can be written as a plain substr of the same text.
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// The desktop fixture is a base class, so it is fully built before the members below, which launch
// an application on it and hand its parts to the service.
class TextScrapingTest : public ::testing::Test, protected testing_support::DesktopFixture {
 protected:
  ScrapedText read(std::optional<std::string> bundleId = "com.apple.TextEdit",
                   std::optional<std::string> appName = "TextEdit") {
    return service.getText(bundleId, appName);
  }
  // A focused text field in a window of the front application.
  AXTree focusedField(AXNode field) {
    // The id lets a test reach the built element again as built["field"] and change its attributes
    // after the tree exists.
    return tree(app, AXNode("AXWindow").child(field.id("field").focused()));
  }

  RunningApplication app = front("TextEdit", "com.apple.TextEdit");
  TextScrapingService service{desktop.workspace(), desktop.accessibility(), main.loop(), logger};
};

// The window fields locate the expected content in the full text, while the expected range counts
// from the start of that window. It can therefore be negative when the selection begins before the
// window.
struct WindowCase {
  std::size_t total;
  std::vector<AXRange> selections;  // empty: no selection
  std::size_t windowLocation;
  std::size_t windowLength;
  SelectionRange expected;
};

}  // namespace

// The window starts 1500 units before the selection, but not below 0: a caret at 5000 gives 3500
// and a relative position of 1500. For the range {1000, 5000}, which ends at 6000, the start moves
// up to 6000 - 3000 = 3000 so that the end stays inside, and the relative start becomes 1000 -
// 3000 = -2000. Positions outside the text are clamped first.
TEST_F(TextScrapingTest, ReadsAWindowOfAtMost3000UnitsAroundTheSelection) {
  const std::vector<WindowCase> cases = {
      {10000, {{5000, 0}}, 3500, 3000, {1500, 1500}},
      {10000, {{100, 0}}, 0, 3000, {100, 100}},
      {10000, {{9990, 0}}, 8490, 1510, {1500, 1500}},     // not moved back at the end
      {10000, {{1000, 5000}}, 3000, 3000, {-2000, 3000}},  // over-long selection keeps its end
      {10000, {{-50, 20}}, 0, 3000, {0, 20}},              // clamped into the text
      {10000, {{12000, 5}}, 8500, 1500, {1500, 1500}},
      {2500, {{700, 10}}, 0, 2500, {700, 710}},
      {3000, {{2999, 1}}, 0, 3000, {2999, 3000}},
      {50000, {}, 0, 50000, {-1, -1}},                     // no selection: whole, uncut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "total " << c.total << " selections " << c.selections.size());
    const auto text = letters(c.total);
    AXNode field("AXTextArea");
    field.text(text);
    // With no ranges listed, the attribute is not set at all, which is a different state from
    // setting an empty list.
    if (!c.selections.empty()) field.selections(c.selections);
    focusedField(field);
    const auto scraped = read();
    EXPECT_EQ(scraped.content, text.substr(c.windowLocation, c.windowLength));
    EXPECT_EQ(scraped.selectionRange, c.expected);
    EXPECT_EQ(scraped.focusedElementDescription, "AXTextArea");
  }
}

TEST_F(TextScrapingTest, WindowPositionsAreUtf16UnitsOfTheElementsText) {
  std::string text;
  // Each emoji takes four UTF-8 bytes but two UTF-16 units, so unit n begins at byte 2n. The caret
  // at 4000 puts the window start at unit 2500, which is byte 5000.
  for (int i = 0; i < 2000; ++i) text += "\xF0\x9F\x98\x80";  // 4000 units
  focusedField(AXNode("AXTextArea").text(text).caret(4000));
  const auto scraped = read();
  EXPECT_EQ(scraped.content, text.substr(2500 * 2));  // units [2500, 4000) = the last 750 emoji
  EXPECT_EQ(scraped.selectionRange, (SelectionRange{1500, 1500}));
}

// The arithmetic on its own: start = max(location - 1500, 0), raised to end - 3000 if that is
// larger, with the length cut at the end of the text. For {0, 10000} this gives 10000 - 3000 =
// 7000. A text of at most 3000 units is taken whole, whatever the selection.
TEST(TextScrapingWindowTest, FollowsTheWindowRules) {
  struct Case {
    std::int64_t total;
    AXRange selection;
    AXRange window;
  };
  const std::vector<Case> cases = {
      {10000, {5000, 0}, {3500, 3000}},  {10000, {100, 0}, {0, 3000}},    {10000, {9990, 0}, {8490, 1510}},
      {10000, {1000, 5000}, {3000, 3000}}, {10000, {0, 10000}, {7000, 3000}}, {3000, {10, 0}, {0, 3000}},
      {3001, {3001, 0}, {1501, 1500}},   {10000, {1600, 0}, {100, 3000}}, {10000, {1501, 1}, {1, 3000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.selection.location << "+" << c.selection.length);
    EXPECT_EQ(TextScrapingService::windowAroundSelection(c.total, c.selection, 3000), c.window);
  }
}

// Here an over-long selection keeps its beginning, unlike in windowAroundSelection, where it keeps
// its end: a selection from 1000 to 6000 gives 1000-4000 here and 3000-6000 there. The selection
// is a start and an end, not a location and a length.
TEST(TextScrapingCutTest, CutsValuesReadWholeByCharacters) {
  struct Case {
    std::size_t length;
    SelectionRange selection;
    std::size_t low;
    std::size_t high;
    SelectionRange expected;
  };
  const std::vector<Case> cases = {
      {5000, {4000, 4000}, 2500, 5000, {1500, 1500}},  // not moved back at the end
      {3000, {10, 10}, 0, 3000, {10, 10}},            // exactly 3000 characters: kept whole
      {3001, {0, 0}, 0, 3000, {0, 0}},
      {10000, {5000, 5000}, 3500, 6500, {1500, 1500}},
      {10000, {1000, 6000}, 1000, 4000, {0, 3000}},    // over-long selection keeps its beginning
      {10000, {100, 3500}, 100, 3100, {0, 3000}},      // longer than 3000 by rounding: from its start
      {10000, {0, 3001}, 1, 3001, {0, 3000}},          // the end pulls the cut forward
      {5000, {4000, 13000}, 4000, 5000, {0, 1000}},    // bounds beyond the text stay inside it
      {5000, {-1, -1}, 0, 5000, {-1, -1}},             // no selection: uncut
      {5000, {9000, 9000}, 2000, 5000, {3000, 3000}},  // bounds past the count clamp into the text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " (" << c.selection.start << ", " << c.selection.end << ")");
    const auto text = letters(c.length);
    const auto [cut, range] = TextScrapingService::truncateIfNeeded(text, c.selection);
    EXPECT_EQ(cut, text.substr(c.low, c.high - c.low));
    EXPECT_EQ(range, c.expected);
  }
}

TEST(TextScrapingCutTest, CountsUserPerceivedCharacters) {
  std::string text;
  // The letter and its combining accent form one character of three bytes. The caret at character
  // 3500 starts the cut at 2000, so 2000 characters of three bytes remain.
  for (int i = 0; i < 4000; ++i) text += "e\xCC\x81";  // 4000 characters, 8000 UTF-16 units
  const auto [cut, range] = TextScrapingService::truncateIfNeeded(text, {3500, 3500});
  EXPECT_EQ(cut.size(), 2000u * 3);  // characters [2000, 4000)
  EXPECT_EQ(range, (SelectionRange{1500, 1500}));
}

// When the window cannot be read by range, the whole value is read and cut. The same range {4000,
// 9000} gives two results: with raw bounds 4000-13000 it counts as over-long and the cut starts at
// 4000, but with a usable count it is clamped to 4000-5000, leaving (3000 - 1000) / 2 = 1000
// characters of context before it, so the cut starts at 3000.
TEST_F(TextScrapingTest, FallsBackToTheValueWhenRangesCannotBeRead) {
  const auto text = letters(5000);
  struct Case {
    const char* what;
    std::optional<std::int64_t> count;  // absent: no "AXNumberOfCharacters"
    bool rangeReadFails;
    AXRange selection;
    std::size_t low;
    std::size_t high;
    SelectionRange expected;
  };
  const std::vector<Case> cases = {
      {"sub-range read fails", 5000, true, {4000, 0}, 2500, 5000, {1500, 1500}},
      {"no count: raw bounds", std::nullopt, false, {4000, 9000}, 4000, 5000, {0, 1000}},
      {"count 0: raw bounds", 0, false, {4000, 9000}, 4000, 5000, {0, 1000}},
      {"count usable: clamped bounds", 5000, true, {4000, 9000}, 3000, 5000, {1000, 2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AXNode field("AXTextField");
    field.text(text).selection(c.selection);
    if (c.rangeReadFails) field.error(ax::stringForRange, AXError::cannotComplete);
    const auto built = focusedField(field);
    // A count of 0 must behave like a missing one. Both are set up on the built element, which
    // leaves its value readable for the fallback.
    if (c.count) {
      ax().setAttribute(built["field"], ax::numberOfCharacters, *c.count);
    } else {
      ax().removeAttribute(built["field"], ax::numberOfCharacters);
    }
    const auto scraped = read();
    EXPECT_EQ(scraped.content, text.substr(c.low, c.high - c.low));
    EXPECT_EQ(scraped.selectionRange, c.expected);
  }
}

// The element reports ten characters and a caret at 3, but no text can be read. The caret is
// dropped as well, since a position into an empty string would mean nothing; the description is
// still given.
TEST_F(TextScrapingTest, ATextElementWithoutAnyTextGivesNoPositions) {
  const auto built = focusedField(AXNode("AXTextField").attribute(ax::roleDescription, "text field").caret(3));
  ax().setAttribute(built["field"], ax::numberOfCharacters, std::int64_t{10});
  EXPECT_EQ(read(), (ScrapedText{"", {-1, -1}, "AXTextField | text field"}));
}

// A range of length 0 is a caret and wins over ranges with length, wherever it stands in the list.
// The single-range attribute is consulted only if the list cannot be read or is not a list; an
// empty list is a final answer.
TEST_F(TextScrapingTest, PicksTheCaretElseTheLastRangeAsPrimary) {
  struct Case {
    const char* what;
    AXNode field;
    std::optional<AXRange> expected;
  };
  const std::vector<Case> cases = {
      {"caret wins", AXNode("AXTextArea").selections({{3, 4}, {10, 0}}), AXRange{10, 0}},
      {"last when all have length", AXNode("AXTextArea").selections({{3, 4}, {10, 2}}), AXRange{10, 2}},
      {"empty list: no selection, single range not consulted",
       AXNode("AXTextArea").selections({}).caret(5), std::nullopt},
      {"items that are not ranges are skipped",
       AXNode("AXTextArea").attribute(ax::selectedTextRanges, AXValue::List{AXValue("x"), AXRange{7, 1}}), AXRange{7, 1}},
      {"list unreadable: single range",
       AXNode("AXTextArea").selections({{1, 0}}).error(ax::selectedTextRanges, AXError::failure).caret(4), AXRange{4, 0}},
      {"not a list: single range", AXNode("AXTextArea").attribute(ax::selectedTextRanges, "x").caret(6), AXRange{6, 0}},
      {"single range of another kind", AXNode("AXTextArea").attribute(ax::selectedTextRange, std::int64_t{3}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The field is the root of its own tree here, because the range is read straight from the
    // element and needs neither a window nor focus.
    const AXTree built(ax(), app.processIdentifier, c.field);
    EXPECT_EQ(service.axPrimarySelectedRange(built.root()), c.expected);
  }
}

// Normalisation applies without a selection too, and the positions stay {-1, -1}. The second read,
// of the same field under the default application, shows that the line break is removed for Notion
// only.
TEST_F(TextScrapingTest, WithoutSelectionReturnsTheWholeTextNormalised) {
  focusedField(AXNode("AXTextArea").text("a\nb").selections({}));
  EXPECT_EQ(read("notion.id", "Notion"), (ScrapedText{"ab", {-1, -1}, "AXTextArea"}));
  EXPECT_EQ(read(), (ScrapedText{"a\nb", {-1, -1}, "AXTextArea"}));
}

TEST_F(TextScrapingTest, NormalisesForTheFrontWebEditor) {
  struct Case {
    std::string text;
    AXRange caret;
    std::optional<std::string> bundleId;
    std::string appName;
    ScrapedText expected;
  };
  // In the Notion case the "List" line and its breaks become ". ", and the caret that stood inside
  // it lands at 7, right before "More". The Gemini prompt is 25 characters long, so removing it
  // takes a caret at 25 to 0. The last case keeps that prompt in the same browser: the site in the
  // application name selects the rule.
  const std::vector<Case> cases = {
      {"Intro\nList\nMore", {9, 0}, "notion.id", "Notion", {"Intro. More", {7, 7}, "AXTextArea"}},
      {"ab\ncd\nef", {4, 0}, "com.google.Chrome", "Google Chrome: chatgpt.com", {"ab\ncd\nef", {6, 6}, "AXTextArea"}},
      {"Enter a prompt for Gemini", {25, 0}, "com.apple.Safari", "Safari: gemini.google.com", {"", {0, 0}, "AXTextArea"}},
      {"Enter a prompt for GeminiHi", {25, 2}, "com.apple.Safari", "Safari: gemini.google.com", {"Hi", {0, 0}, "AXTextArea"}},
      {"Enter a prompt for Gemini", {25, 0}, "com.apple.Safari", "Safari: example.com", {"Enter a prompt for Gemini", {25, 25}, "AXTextArea"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appName);
    focusedField(AXNode("AXTextArea").text(c.text).selection(c.caret));
    EXPECT_EQ(read(c.bundleId, c.appName), c.expected);
  }
}

// In all three situations the description is absent too, because there is no element to describe.
// A focused element without text nearby still gets one.
TEST_F(TextScrapingTest, NothingFocusedGivesTheEmptyResult) {
  EXPECT_EQ(read(), (ScrapedText{"", {-1, -1}, std::nullopt}));
  ax().setAttribute(ax().systemWideElement(), ax::focusedUIElement, "not an element");
  EXPECT_EQ(read(), (ScrapedText{"", {-1, -1}, std::nullopt}));
  // Trust is withdrawn before a readable field is focused, so the empty result comes from the
  // missing permission and not from an empty desktop.
  ax().setTrusted(false);
  focusedField(AXNode("AXTextArea").text("hidden").caret(1));
  EXPECT_EQ(read(), (ScrapedText{"", {-1, -1}, std::nullopt}));
}

AXNode chainAbove(int levels, AXNode leaf) {
  // With 0 levels the leaf is returned unchanged, so hanging chainAbove(steps - 1, leaf) under a
  // node puts the leaf exactly `steps` levels below it.
  for (int i = 0; i < levels; ++i) leaf = AXNode("AXGroup").child(leaf);
  return leaf;
}

// A focused container with a text field `steps` levels below it, or `steps` levels above it.
TEST_F(TextScrapingTest, FindsTextElementsUpToEightStepsAwayUpOrDown) {
  for (const int steps : {1, 7, 8, 9}) {
    SCOPED_TRACE(steps);
    const auto container = AXNode("AXScrollArea").attribute(ax::description, "container").focused();
    // A fresh application each time, so that no earlier tree is within reach.
    tree(front("Down", "com.example.down"), AXNode("AXWindow").child(AXNode(container).child(chainAbove(steps - 1, AXNode("AXTextField").text("down").caret(4)))));
    // Eight steps is the last distance that succeeds. At nine, the description is that of the
    // focused container itself, while a successful search describes the text field it found.
    const auto expectedDown = steps <= 8 ? ScrapedText{"down", {4, 4}, "AXTextField"}
                                         : ScrapedText{"", {-1, -1}, "AXScrollArea | container"};
    EXPECT_EQ(read(), expectedDown);

    tree(front("Up", "com.example.up"), AXNode("AXWindow").child(AXNode("AXTextArea").text("up").caret(2).child(chainAbove(steps - 1, container))));
    EXPECT_EQ(read().content, steps <= 8 ? "up" : "");
  }
}

// The search widens by distance, so a nearer element wins in either direction. Following children
// all the way down first would return "child" for the first tree.
TEST_F(TextScrapingTest, TestsChildrenBeforeTheParentAndAcceptsEither) {
  tree(app, AXNode("AXWindow").child(AXNode("AXTextArea").text("parent").caret(0).children({
      AXNode("AXWebArea").focused().child(AXNode("AXGroup").child(AXNode("AXTextField").text("child").caret(1))),
  })));
  // The parent is one step up, the field two steps down: the search takes the parent.
  EXPECT_EQ(read().content, "parent");

  tree(app, AXNode("AXWindow").child(AXNode("AXTextArea").text("parent").caret(0).children({
      AXNode("AXWebArea").focused().child(AXNode("AXTextField").text("child").caret(1)),
  })));
  // Both one step away: children are tested first.
  EXPECT_EQ(read().content, "child");
}

TEST_F(TextScrapingTest, TheSearchEndsInCyclicTrees) {
  const auto built = tree(app, AXNode("AXWindow").child(AXNode("AXGroup").id("a").focused().child(AXNode("AXGroup").id("b"))));
  // From a, b is now both child and parent, so a walk along the links can come back to its start.
  // The search must still end and report that there is no text element.
  ax().appendChild(built["b"], built["a"]);  // b lists a as its child and a lists b
  EXPECT_EQ(service.locateEditableTextElement(built["a"], 8), std::nullopt);
}

TEST_F(TextScrapingTest, DescribesTheElementFromItsRoleTexts) {
  struct Case {
    AXNode node;
    std::optional<std::string> expected;
  };
  // Each part is trimmed, and parts that are blank, not text or unreadable are left out together
  // with their separator. When no part remains, the result is absent, not an empty string.
  const std::vector<Case> cases = {
      {AXNode("AXTextArea").attribute(ax::roleDescription, " text area\n").attribute(ax::description, "Body"),
       "AXTextArea | text area | Body"},
      {AXNode("AXTextArea").attribute(ax::roleDescription, "").attribute(ax::description, "Body"), "AXTextArea | Body"},
      {AXNode("AXTextArea").attribute(ax::roleDescription, std::int64_t{4}), "AXTextArea"},
      {AXNode().attribute(ax::roleDescription, " \n ").attribute(ax::description, ""), std::nullopt},
      {AXNode("AXGroup").error(ax::role, AXError::cannotComplete).attribute(ax::description, "d"), "d"},
  };
  for (const auto& c : cases) {
    const AXTree built(ax(), app.processIdentifier, c.node);
    EXPECT_EQ(service.describe(built.root()), c.expected);
  }
}

}  // namespace text_scraping_service_tests
