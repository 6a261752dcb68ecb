/*
 * Checks text handling in the three units that the code converts between: UTF-8 bytes, UTF-16
 * units and user-perceived characters. Most inputs are spelled as byte escapes so that the exact
 * encoding under test is visible. Positions are the risky part, so the samples mix one-, two- and
 * four-byte characters, for which the three counts differ.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Unicode.hpp"
#include "Platform/Text/Utf16.hpp"

namespace text_tests {

using namespace platform::text;

namespace {

// One input with its expected length in characters and in UTF-16 units; the two differ for
// combined characters and emoji.
struct CountCase {
  const char* text;
  std::size_t graphemes;
  std::size_t utf16;
};

}  // namespace

TEST(GraphemesTest, CountsUserPerceivedCharactersAndUtf16Units) {
  const std::vector<CountCase> cases = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"a\r\nb", 3, 4},                              // CR LF is one character
      {"e\xCC\x81", 1, 2},                           // e + combining acute
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1, 4},    // thumbs up + skin tone
      {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", 1, 4},    // flag JP (two regional indicators)
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1, 8},  // family ZWJ
      {"\xE3\x83\xAA\xE3\x82\xB9\xE3\x83\x88", 3, 3},  // リスト
      {"a\xFF" "b", 3, 3},                           // a malformed byte counts as one U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The free function and the Graphemes class must agree on the same text.
    EXPECT_EQ(graphemeCount(c.text), c.graphemes);
    EXPECT_EQ(Graphemes(c.text).size(), c.graphemes);
    EXPECT_EQ(utf16Length(c.text), c.utf16);
  }
}

TEST(GraphemesTest, IndexesAndSlicesByCharacterAndClampsOutOfRangeBounds) {
  // Five characters in nine bytes: a, CR LF, b, the thumbs-up and c.
  const Graphemes text("a\r\nb\xF0\x9F\x91\x8D" "c");
  ASSERT_EQ(text.size(), 5u);
  EXPECT_EQ(text[1], "\r\n");
  // CR LF is compared as a whole, so code looking for a bare "\n" does not find it here.
  EXPECT_NE(text[1], "\n");
  EXPECT_EQ(text[3], "\xF0\x9F\x91\x8D");
  // The bounds are start and end, not start and length: characters 1, 2 and 3.
  EXPECT_EQ(text.slice(1, 4), "\r\nb\xF0\x9F\x91\x8D");
  EXPECT_EQ(text.prefix(2), "a\r\n");
  EXPECT_EQ(text.dropFirst(4), "c");
  EXPECT_EQ(text.slice(3, 100), "\xF0\x9F\x91\x8D" "c");
  // A start beyond both the text and the end gives an empty slice, not an error.
  EXPECT_EQ(text.slice(7, 2), "");
  // One past the last character is a valid offset, 9 here, while text[5] below throws.
  EXPECT_EQ(text.byteOffset(5), text.text().size());
  EXPECT_THROW(text[5], std::out_of_range);
}

TEST(GraphemesTest, IteratorsOfConcurrentThreadsAreTheirOwn) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Four characters: x with its accent, y, CR LF and z. An iterator shared between threads
        // would disturb this count.
        if (graphemeCount("x\xCC\x81y\r\nz") != 4) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Utf16Test, SlicesByUnitsAndRefusesRangesOutsideTheText) {
  const std::string text = "h\xC3\xA9\xF0\x9F\x98\x80!";  // h é 😀 !  = 1 + 1 + 2 + 1 units
  EXPECT_EQ(utf16Slice(text, 0, 5), text);
  // The second number is a length: three units from unit 1 cover é and both halves of the emoji.
  EXPECT_EQ(utf16Slice(text, 1, 3), "\xC3\xA9\xF0\x9F\x98\x80");
  // An empty range right at the end is allowed; one that starts at 6, past the end, is refused
  // below.
  EXPECT_EQ(utf16Slice(text, 5, 0), "");
  EXPECT_EQ(utf16Slice(text, 3, 1), "\xEF\xBF\xBD");  // the low half of the emoji alone
  EXPECT_EQ(utf16Slice(text, 4, 2), std::nullopt);
  EXPECT_EQ(utf16Slice(text, 6, 0), std::nullopt);
  // Start plus length wraps round to 0 here, so a plain sum would pass the range check.
  EXPECT_EQ(utf16Slice(text, 1, std::size_t(-1)), std::nullopt);
  EXPECT_EQ(utf8OffsetOfUtf16(text, 2), 3u);
  // Unit 3 is the emoji's second half, so the offset falls back to the emoji's first byte, 3; unit
  // 4 is past its four bytes, at 7.
  EXPECT_EQ(utf8OffsetOfUtf16(text, 3), 3u);
  EXPECT_EQ(utf8OffsetOfUtf16(text, 4), 7u);
  // Unlike utf16Slice(), this clamps a position beyond the end.
  EXPECT_EQ(utf8OffsetOfUtf16(text, 99), text.size());
  EXPECT_EQ(fromUtf16(toUtf16(text)), text);
}

TEST(UnicodeTest, LowerCasesFullyAndTrimsWhiteSpaceAndLineBreaks) {
  // The capital sigma depends on its place: σ inside a word, ς at its end.
  EXPECT_EQ(lowercased("Notion — ÉCOLE ΣΟΦΟΣ"), "notion — école σοφος");
  EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to two code points
  EXPECT_EQ(lowercased("ß"), "ß");
  // Also trims a line separator, a no-break space and an ideographic space, but keeps the space
  // between a and b.
  EXPECT_EQ(trimmed(" \t\r\n a b \xE2\x80\xA8\xC2\xA0\xE3\x80\x80"), "a b");
  EXPECT_EQ(trimmed("\n\n"), "");
  EXPECT_EQ(trimmed(""), "");
  EXPECT_EQ(trimmed("x"), "x");
}

TEST(UnicodeTest, NumericValuesOfCharacters) {
  EXPECT_EQ(numericValue(U'7'), 7.0);
  EXPECT_EQ(numericValue(U'\u00BD'), 0.5);   // ½
  EXPECT_EQ(numericValue(U'\u216B'), 12.0);  // Ⅻ
  EXPECT_EQ(numericValue(U'\u0669'), 9.0);   // Arabic-Indic nine
  EXPECT_EQ(numericValue(U'a'), std::nullopt);
  EXPECT_TRUE(startsWithNumeric("3.5 MB"));
  EXPECT_TRUE(startsWithNumeric("\xE4\xB8\x89"));  // 三
  EXPECT_FALSE(startsWithNumeric("v3"));
  EXPECT_FALSE(startsWithNumeric(""));
}

TEST(UnicodeTest, ReplacesMalformedUtf8) {
  EXPECT_EQ(toValidUtf8("ok \xC3\xA9 \xEF\xBF\xBD"), "ok \xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(toValidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(toValidUtf8("\xC3"), "\xEF\xBF\xBD");                  // truncated sequence
  // 0xA0 cannot follow 0xED in valid UTF-8, so the three bytes are replaced one by one.
  EXPECT_EQ(toValidUtf8("\xED\xA0\x80x"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "x");  // an encoded surrogate
}

TEST(UnicodeTest, ComposedFormMakesCanonicalEquivalentsEqual) {
  EXPECT_EQ(composedForm("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(composedForm("\xC3\xA9"), "\xC3\xA9");
}

TEST(RegexTest, FindsMatchesWithGroupsAndPositionsInBothUnits) {
  const Regex address(R"(https?://[^\s<>"']+)");
  const auto match = address.firstMatch("😀 see https://www.example.com/a?b=1\" next");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->text, "https://www.example.com/a?b=1");
  // The emoji takes 2 units but 4 bytes, and " see " adds 5 to each: 7 units, 9 bytes.
  EXPECT_EQ(match->utf16Location, 7u);
  EXPECT_EQ(match->byteOffset, 9u);
  EXPECT_EQ(match->byteLength, match->text.size());

  const Regex tag(R"(<\|(\w+)\|>)");
  const auto tags = tag.allMatches("a<|tab|>b<|enter|>");
  ASSERT_EQ(tags.size(), 2u);
  // The groups leave out the whole match, so the first entry is group 1.
  EXPECT_EQ(tags[1].groups, (std::vector<std::optional<std::string>>{"enter"}));
  EXPECT_EQ(tags[1].utf16Location, 9u);

  const Regex optional("(a)|(b)");
  // A group that took no part stays as an empty entry; dropping it would shift "b" to the wrong
  // group.
  EXPECT_EQ(optional.firstMatch("b")->groups, (std::vector<std::optional<std::string>>{std::nullopt, "b"}));
  EXPECT_FALSE(address.firstMatch("no address"));
  EXPECT_TRUE(tag.containsMatch("x<|a|>"));
  EXPECT_FALSE(tag.matchesWhole("x<|a|>"));
  EXPECT_TRUE(tag.matchesWhole("<|a|>"));
}

TEST(RegexTest, ReplacesWithTemplatesAndHonoursOptions) {
  EXPECT_EQ(Regex(R"(\s*\d+\s*$)").replaceAll("Alice Smith  12 ", ""), "Alice Smith");
  // Without the option the dot stops at a line break, so each line loses only its own tail.
  EXPECT_EQ(Regex(",.*").replaceAll("Bob, Carol\nDan, Eve", ""), "Bob\nDan");
  // "\$" in a template is a plain dollar sign, while "$2" inserts a group.
  EXPECT_EQ(Regex("(\\w+)@(\\w+)").replaceAll("ann@host", "$2 \\$ $1"), "host $ ann");
  EXPECT_EQ(Regex("abc", {.caseInsensitive = true}).replaceAll("xABCx", "-"), "x-x");
  EXPECT_EQ(Regex("^b", {.multiline = true}).allMatches("a\nb").size(), 1u);
  EXPECT_EQ(Regex("a.b", {.dotMatchesLineBreaks = true}).allMatches("a\nb").size(), 1u);
  EXPECT_EQ(Regex("a.b").allMatches("a\nb").size(), 0u);
}

TEST(RegexTest, BadPatternsAndTemplatesAreClearErrors) {
  try {
    Regex("(unclosed");
    FAIL() << "compiled";
  } catch (const RegexError& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr("(unclosed"));
  }
  // The pattern is valid; the error comes from the template, which names a group that does not
  // exist.
  EXPECT_THROW(Regex("(a)").replaceAll("a", "$9"), RegexError);
  EXPECT_THROW(Regex("[z-a]"), platform::Error);
}

}  // namespace text_tests
