/*
 * Checks, text by text, that control characters and Unicode line breaks come out of the escaping
 * as visible escapes while other text stays unchanged.
 */
#include <gtest/gtest.h>

#include "TovinMacOSBridge/EscapedForLog.hpp"

namespace escaped_for_log_tests {

namespace {

struct Case {
  const char* name;
  // A std::string, not a pointer, so that a text can contain a NUL; the Nul row passes its length,
  // 3, for that reason.
  std::string text;
  std::string logged;
};

// Test names and failure messages show the case's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EscapedForLog : public testing::TestWithParam<Case> {};

TEST_P(EscapedForLog, WritesControlCharactersAsEscapesAndKeepsTheRest) {
  EXPECT_EQ(tovin::escapedForLog(GetParam().text), GetParam().logged);
}

// Literals are split after \x85 because a hex escape would otherwise take the following "b" as
// another digit. U+00A0 lies just past the escaped range U+0080 to U+009F and so stays.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapedForLog,
    testing::Values(Case{"Plain", "parakeet 2025.1 – é ✓", "parakeet 2025.1 – é ✓"},
                    Case{"LineBreaks", "a\nb\r\nc", "a\\nb\\r\\nc"},
                    Case{"Nul", std::string("a\0b", 3), "a\\0b"},
                    Case{"TabEscapeAndDelete", "\t\x1b[31m\x7f", "\\t\\x1B[31m\\x7F"},
                    Case{"Backslash", "C:\\n", "C:\\\\n"},
                    Case{"NextLineAndSeparators", "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9",
                         "a\\u{0085}b\\u{2028}c\\u{2029}"},
                    Case{"C1EdgesAndNeighbours", "\xC2\x80\xC2\x9F\xC2\xA0", "\\u{0080}\\u{009F}\xC2\xA0"},
                    Case{"CutSequencesStayAsTheyAre", "\xC2", "\xC2"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace escaped_for_log_tests
