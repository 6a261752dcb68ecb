/*
 * Pins how Notion, ChatGPT and Gemini are recognised from a bundle id and an application name, and
 * how the text and selection read from each are corrected. Four tests run tables of rows through
 * static functions, so a new case is one more row. The Notion and Gemini corrections can rewrite
 * the text, while the ChatGPT one moves only the selection. Positions count characters, not bytes,
 * and -1 in both bounds means no selection.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TovinMacOSBridge/Accessibility/AppSpecificTextProcessing.hpp"

namespace app_specific_text_processing_tests {

using tovin::AppSpecificTextProcessing;
using tovin::NormalizedText;
using tovin::SelectionRange;

namespace {

using Name = std::optional<std::string>;

// An absent id or name is a case of its own: Notion is not matched without a bundle id, while
// ChatGPT and Gemini are matched by the name alone.
struct AppCase {
  Name bundleId;
  Name appName;
  bool notion;
  bool chatGPT;
  bool gemini;
};

// Ranges hold start and end, not start and length, so {9, 12} covers three characters.
struct TextCase {
  std::string content;
  SelectionRange selection;
  std::string expectedContent;
  SelectionRange expectedSelection;
};

}  // namespace

// Hosts match in any letter case. ChatGPT needs Chrome as well as its host, so the Safari row is
// false, whereas Gemini's host counts in both browsers.
TEST(AppSpecificTextProcessingTest, RecognisesTheThreeTargets) {
  const std::vector<AppCase> cases = {
      {"notion.id", std::nullopt, false, false, false},  // Notion needs both values
      {"com.notion.id", "Notion", true, false, false},
      {"com.apple.Safari", "Safari: NOTION.so", true, false, false},  // a browser page's host counts
      {std::nullopt, "Notion", false, false, false},
      {"x", "Google Chrome: chatgpt.com", false, true, false},
      {std::nullopt, "Google Chrome: chatgpt.com", false, true, false},  // bundle id not consulted
      {"com.apple.Safari", "Safari: chatgpt.com", false, false, false},
      {"com.google.Chrome", "Google Chrome: example.com", false, false, false},
      {std::nullopt, "Safari: gemini.google.com", false, false, true},
      {"com.google.Chrome", "Google Chrome: GEMINI.GOOGLE.COM", false, false, true},
      {"com.google.Chrome", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop run on after a failure, so the trace has to tell which row failed.
    SCOPED_TRACE(c.bundleId.value_or("<none>") + " / " + c.appName.value_or("<none>"));
    EXPECT_EQ(AppSpecificTextProcessing::isNotionApp(c.bundleId, c.appName), c.notion);
    EXPECT_EQ(AppSpecificTextProcessing::isChatGPTOnChrome(c.bundleId, c.appName), c.chatGPT);
    EXPECT_EQ(AppSpecificTextProcessing::isGeminiApp(c.bundleId, c.appName), c.gemini);
  }
}

// The incoming cursor counts characters as if the line feeds were already gone. In the first row
// "IntroListMore" has "List" at 5 to 9, so cursor 9 stands right behind the label; ". " takes its
// place and the cursor becomes 5 + 2 = 7.
TEST(AppSpecificTextProcessingTest, NotionDropsLineFeedsAndReplacesTheLabelBeforeTheCursor) {
  const std::vector<TextCase> cases = {
      {"Intro\nList\nMore", {9, 9}, "Intro. More", {7, 7}},
      {"Hello\nWorld", {11, 11}, "Hello\nWorld", {11, 11}},     // beyond the text without line feeds
      {"IntroList", {9, 9}, "IntroList", {9, 9}},               // cursor at the end: no replacement
      {"IntroList\nMore", {9, 12}, "Intro. More", {7, 10}},     // the end moves with the start
      {"IntroToggleMore", {11, 11}, "Intro. More", {7, 7}},
      {"ListX", {2, 2}, "ListX", {2, 2}},                       // label would start before the text
      {"xTo-dox", {6, 6}, "x. x", {3, 3}},
      {"メモリスト続き", {5, 5}, "メモ. 続き", {4, 4}},           // a Japanese label
      {"見出し1\n本文", {4, 4}, ". 本文", {2, 2}},
      {"a\r\nb", {1, 1}, "a\r\nb", {1, 1}},                     // CR LF is one character, not a line feed
      {"A\nList\nB", {5, 9}, "A\nList\nB", {5, 9}},             // end beyond the normalised text
      {"abc", {0, 0}, "abc", {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Both bounds must fit the stripped text, or the original comes back with its line feeds:
    // "AListB" has 6 characters, so the end 9 rules out a replacement although the start 5 follows
    // "List".
    const auto normalised = AppSpecificTextProcessing::normalizeNotionTextForCursor(c.content, c.selection);
    EXPECT_EQ(normalised.result.content, c.expectedContent);
    EXPECT_EQ(normalised.result.range, c.expectedSelection);
    // A mapping is expected even for rows whose text comes back unchanged, so callers get one on
    // those paths too.
    EXPECT_NE(normalised.mapping, nullptr);
  }
}

TEST(AppSpecificTextProcessingTest, NotionWithoutSelectionRecordsTheCursorMapping) {
  const auto normalised = AppSpecificTextProcessing::normalizeNotionTextForCursor("a\nb", {-1, -1});
  EXPECT_EQ(normalised.result.content, "ab");
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // two macro arguments.
  EXPECT_EQ(normalised.result.range, (SelectionRange{-1, -1}));
  // Must be an ASSERT, because the next line dereferences the pointer.
  ASSERT_TRUE(normalised.mapping);
  const auto& mapping = *normalised.mapping;
  // The line feed at 1 is recorded as skipped and has no entry in either map, which is why looking
  // it up below gives -1.
  EXPECT_EQ(mapping.skippedPositions, (std::set<std::int64_t>{1}));
  EXPECT_EQ(mapping.originalToNorm, (std::map<std::int64_t, std::int64_t>{{0, 0}, {2, 1}}));
  EXPECT_EQ(mapping.normToOriginal, (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 2}}));
  EXPECT_EQ(mapping.originalToNormalized(2), 1);
  EXPECT_EQ(mapping.normalizedToOriginal(1), 2);
  EXPECT_EQ(mapping.originalToNormalized(1), -1);
}

// The two directions treat duplicates differently: a later call overwrites the forward entry (3
// goes from 1 to 2), but an existing reverse entry stays (1 keeps 3). The maps are therefore not
// always inverses of each other.
TEST(AppSpecificTextProcessingTest, CursorMappingKeepsTheFirstReverseEntry) {
  tovin::CursorMapping mapping;
  mapping.addMapping(3, 1);
  mapping.addMapping(4, 1);
  mapping.addMapping(3, 2);
  EXPECT_EQ(mapping.originalToNorm, (std::map<std::int64_t, std::int64_t>{{3, 2}, {4, 1}}));
  EXPECT_EQ(mapping.normToOriginal, (std::map<std::int64_t, std::int64_t>{{1, 3}, {2, 3}}));
}

// Both bounds move by the number of line feeds before the start, then one more if the start lands
// on a line break. In the first row "ab\nc" holds one, so 4 becomes 5, where the second line feed
// stands, giving 6.
TEST(AppSpecificTextProcessingTest, ChatGPTMovesTheBoundsOverLineFeedsBeforeTheCursor) {
  const std::vector<TextCase> cases = {
      {"ab\ncd\nef", {4, 4}, "ab\ncd\nef", {6, 6}},   // one line feed, then a line feed at the cursor
      {"ab\ncdef", {4, 6}, "ab\ncdef", {5, 7}},
      {"abcd\nef", {4, 4}, "abcd\nef", {4, 4}},        // no line feed before: nothing moves
      {"a\nb\u2028c", {2, 2}, "a\nb\u2028c", {4, 4}},  // a line separator at the cursor
      {"a\nb\r\nc", {2, 2}, "a\nb\r\nc", {3, 3}},      // CR LF is not a carriage return
      {"ab\ncd", {0, 0}, "ab\ncd", {0, 0}},
      {"ab\ncd", {6, 6}, "ab\ncd", {6, 6}},
      {"ab\ncd", {-1, -1}, "ab\ncd", {-1, -1}},
      {"\n\n", {2, 2}, "\n\n", {4, 4}},                // moved past the end: no extra step
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(AppSpecificTextProcessing::normalizeChatGPTTextForCursor(c.content, c.selection),
              (NormalizedText{c.expectedContent, c.expectedSelection}));
  }
}

// The placeholder must match in exact letter case and end where the selection starts; with one
// typed character behind it, as in the last row, nothing is removed. After a removal the selection
// is {0, 0}, even where several characters were selected.
TEST(AppSpecificTextProcessingTest, GeminiRemovesThePlaceholderBeforeTheCaret) {
  struct GeminiCase {
    std::string content;
    SelectionRange selection;
    // The text up to the selection's start, passed separately; each row has to keep it consistent
    // with the content and range.
    std::string before;
    NormalizedText expected;
  };
  const std::vector<GeminiCase> cases = {
      {"Enter a prompt for Gemini", {25, 25}, "Enter a prompt for Gemini", {"", {0, 0}}},
      {"Enter a prompt for GeminiHello", {25, 30}, "Enter a prompt for Gemini", {"Hello", {0, 0}}},
      {"enter a prompt for gemini", {25, 25}, "enter a prompt for gemini", {"enter a prompt for gemini", {25, 25}}},
      {"Describe your imageCat", {19, 22}, "Describe your image", {"Cat", {0, 0}}},
      {"画像の説明を入力猫", {8, 9}, "画像の説明を入力", {"猫", {0, 0}}},
      // The first pass looks only at the text before the caret.
      {"Describe your imageCat", {19, 19}, "Describe your image", {"", {0, 0}}},
      {"¿Qué quieres aprender?", {22, 22}, "¿Qué quieres aprender?", {"", {0, 0}}},
      {"Hello", {5, 5}, "Hello", {"Hello", {5, 5}}},
      {"Enter a prompt for GeminiHello", {26, 26}, "Enter a prompt for GeminiH", {"Enter a prompt for GeminiHello", {26, 26}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(AppSpecificTextProcessing::processGeminiText(c.content, c.selection, c.before), c.expected);
  }
}

}  // namespace app_specific_text_processing_tests
