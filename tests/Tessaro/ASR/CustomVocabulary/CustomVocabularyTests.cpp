/*
 * Checks the two ways a custom vocabulary is read, a JSON document and a simple line format, and
 * the term sanitizer. JSON input is type-checked with key paths in its errors, and its terms are
 * sanitized with logged warnings; the line format gives each term a weight of 10 and logs nothing.
 * Tests that need a file write it through the fixture, which reuses one path, and read the
 * warnings back from the captured log. Encoding is checked by its exact text and by decoding it
 * again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyConfig.hpp"
#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Tessaro/ASR/CustomVocabulary/SanitizeVocabularyTerm.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace custom_vocabulary_tests {

namespace fs = std::filesystem;
using tessaro::CustomVocabularyConfig;
using tessaro::CustomVocabularyContext;
using tessaro::CustomVocabularyTerm;
using testing::ElementsAre;
using testing::HasSubstr;
using Strings = std::vector<std::string>;

namespace {

constexpr const char* diacritics = "contains diacritics - consider adding ASCII alias";

class CustomVocabularyTest : public testing::Test {
 protected:
  // Each call replaces the same file, so a returned path shows only the latest content. Binary
  // mode keeps line breaks and invalid bytes exactly as given.
  fs::path write(const std::string& content) const {
    const fs::path file = folder.path() / "vocabulary";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }

  // The warnings the loader logged, in order.
  Strings warnings() const {
    // Entries of other categories or levels are passed over, so unrelated logging cannot disturb
    // the exact lists the tests compare.
    Strings found;
    for (const auto& entry : log.entries()) {
      if (entry.category == "CustomVocabulary" && entry.level == platform::LogLevel::error) found.push_back(entry.message);
    }
    return found;
  }

  static CustomVocabularyContext simple(const std::string& text) { return CustomVocabularyContext::parseSimpleFormat(text); }

  // Catches only `Error`. Another exception type leaves the helper and fails the test, so each
  // call checks the type as well as the message; "no failure" matches none of the expected texts.
  template <typename Error>
  std::string decodingFailure(const std::string& json) const {
    try {
      CustomVocabularyContext::load(write(json));
    } catch (const Error& error) {
      return error.what();
    }
    return "no failure";
  }

  testing_support::TemporaryFolder folder;
  testing_support::SystemLogCapture log;
};

}  // namespace

TEST_F(CustomVocabularyTest, SanitizerRules) {
  struct Case {
    std::string text;
    std::string sanitized;
    Strings warnings;
  };
  // Warnings are compared in order: control characters, then numbers, then unusual characters.
  // They describe the text before removal, which is why a lone tab gives an empty result and still
  // a warning. The digit makes "GPT-4o" unusual, not the hyphen, since "O'Brien-Smith" passes
  // without a warning.
  const std::vector<Case> cases = {
      {"Tessaro", "Tessaro", {}},
      {"O'Brien-Smith", "O'Brien-Smith", {}},
      {"  ", "  ", {}},  // no trimming
      {"Caf\u00E9", "Caf\u00E9", {diacritics}},
      {"GPT-4o", "GPT-4o", {"contains numbers", "contains unusual characters"}},
      {"\u0663", "\u0663", {"contains numbers", "contains unusual characters"}},  // Arabic-Indic three
      {"Open\tAI", "OpenAI", {"contains control characters"}},
      {"Open\nAI", "OpenAI", {"contains control characters"}},
      {"a\r\nb\u2028c", "abc", {"contains control characters"}},
      // Removing applies to white space only; other control characters stay.
      {"a\u0001 b\u00A0c", "a\u0001 bc", {"contains control characters", "contains unusual characters"}},
      {"zero\u200Bwidth", "zero\u200Bwidth", {"contains control characters", "contains unusual characters"}},
      {"C++", "C++", {"contains unusual characters"}},
      {"\t", "", {"contains control characters"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    const auto result = tessaro::sanitizeVocabularyTerm(c.text);
    // PrintToString escapes control characters, which would be invisible in a failure message.
    EXPECT_EQ(result.sanitized, c.sanitized) << testing::PrintToString(c.text);
    EXPECT_EQ(result.warnings, c.warnings) << testing::PrintToString(c.text);
  }
}

TEST_F(CustomVocabularyTest, JsonDocumentWithDefaultsAndWarnings) {
  const auto context = CustomVocabularyContext::load(write(R"({
    "terms": [
      {"text": "Caf\u00e9", "aliases": ["cafe", "\t", "ca\tfe"], "weight": 2.5},
      {"text": "GPT-4", "tokenIds": [1, 2], "ctcTokenIds": [3], "ignored": true},
      {"text": "Two\twords"},
      {"text": "  "},
      {"text": ""},
      {"text": "\n"},
      {"text": "Null", "weight": null, "aliases": null}
    ],
    "minTermLength": 4.0, "alpha": null, "unknown": [1]
  })"));
  // Seven entries leave five terms: "" and "\n" are empty after sanitizing and go, while the two
  // spaces stay because nothing is trimmed.
  ASSERT_EQ(context.terms.size(), 5u);
  // The "\t" alias becomes empty and is dropped. "ca\tfe" becomes a second "cafe", and duplicates
  // are kept.
  EXPECT_EQ(context.terms[0], CustomVocabularyTerm("Caf\u00E9", 2.5f, Strings{"cafe", "cafe"}));
  EXPECT_EQ(context.terms[0].textLowercased, "caf\u00E9");
  EXPECT_EQ(context.terms[1], CustomVocabularyTerm("GPT-4", std::nullopt, std::nullopt, std::vector<std::int64_t>{1, 2},
                                                   std::vector<std::int64_t>{3}));
  EXPECT_EQ(context.terms[2].text, "Twowords");
  EXPECT_EQ(context.terms[3].text, "  ");
  // A null value counts as an absent key, here for weight and aliases and below for alpha.
  EXPECT_EQ(context.terms[4], CustomVocabularyTerm("Null"));
  EXPECT_EQ(context.alpha, 0.5f);
  EXPECT_EQ(context.minCtcScore, -12.0f);
  EXPECT_EQ(context.minSimilarity, 0.52f);
  EXPECT_EQ(context.minCombinedConfidence, 0.54f);
  // 4.0 is accepted as an integer because it has no fraction; 2.5 is refused in the decoding test.
  EXPECT_EQ(context.minTermLength, 4);
  // Warnings follow the order of the terms and quote the text as it was before sanitizing. "\n"
  // gets two of them, one for the character and one for being skipped. Changed or dropped aliases
  // log nothing.
  EXPECT_THAT(warnings(), ElementsAre(std::string("Term 'Caf\u00E9': ") + diacritics,
                                      "Term 'GPT-4': contains numbers, contains unusual characters",
                                      "Term 'Two\twords': contains control characters",
                                      "Term '' is empty after sanitization, skipping",
                                      "Term '\n': contains control characters",
                                      "Term '\n' is empty after sanitization, skipping"));
}

TEST_F(CustomVocabularyTest, JsonThresholdsAndEmptyTerms) {
  // Thresholds are checked for type, not for range: the integer 1 is a valid float and -2 a valid
  // length.
  const auto context = CustomVocabularyContext::load(write(
      R"({"terms": [], "alpha": 1, "minCtcScore": -3.5, "minSimilarity": 0.7, "minCombinedConfidence": 0.25, "minTermLength": -2})"));
  EXPECT_TRUE(context.terms.empty());
  EXPECT_EQ(context.alpha, 1.0f);
  EXPECT_EQ(context.minCtcScore, -3.5f);
  EXPECT_EQ(context.minSimilarity, 0.7f);
  EXPECT_EQ(context.minCombinedConfidence, 0.25f);
  EXPECT_EQ(context.minTermLength, -2);
  // Every default of the decoder must agree with the defaults of a newly constructed context.
  EXPECT_EQ(CustomVocabularyContext::load(write(R"({"terms": []})")), CustomVocabularyContext{});
}

TEST_F(CustomVocabularyTest, JsonDecodingFailuresNameTheKeyPath) {
  using Json = nlohmann::ordered_json;
  struct Case {
    std::string json;
    std::string message;
  };
  // The number cases sit at the limits: 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds, and 1e39 fits a double but exceeds the largest float, about 3.4e38. A wrong
  // number is quoted by value, other kinds by their type name. Paths count array elements from 0.
  const std::vector<Case> typeErrors = {
      {R"({"terms": [], "minTermLength": 2.5})", "\"minTermLength\" must be a 64-bit integer, but is 2.5"},
      {R"({"terms": [], "minTermLength": 1e19})", "\"minTermLength\" must be a 64-bit integer"},
      {R"({"terms": [], "minTermLength": 9223372036854775808})", "\"minTermLength\" must be a 64-bit integer"},
      {R"({"terms": [], "alpha": 1e39})", "\"alpha\" must be a 32-bit float"},
      {R"({"terms": [], "alpha": "0.5"})", "\"alpha\" must be a 32-bit float, but is string"},
      {R"({"terms": [], "alpha": true})", "\"alpha\" must be a 32-bit float, but is boolean"},
      {R"({"terms": {}})", "\"terms\" must be an array, but is object"},
      {R"({"terms": [{"text": "a"}, {"text": 5}]})", "\"terms[1].text\" must be a string, but is 5"},
      {R"({"terms": [{"text": "a", "aliases": ["b", 1]}]})", "\"terms[0].aliases[1]\" must be a string"},
      {R"({"terms": [{"text": "a", "tokenIds": [1, 0.5]}]})", "\"terms[0].tokenIds[1]\" must be a 64-bit integer"},
      {R"({"terms": [{"text": "a", "ctcTokenIds": 3}]})", "\"terms[0].ctcTokenIds\" must be an array of integers"},
      {R"({"terms": ["a"]})", "\"terms[0]\" must be an object"},
      {R"([])", "\"document\" must be an object"},
  };
  for (const auto& c : typeErrors) EXPECT_THAT(decodingFailure<Json::type_error>(c.json), HasSubstr(c.message)) << c.json;

  EXPECT_THAT(decodingFailure<Json::out_of_range>(R"({"alpha": 1})"), HasSubstr("key 'terms' not found"));
  EXPECT_THAT(decodingFailure<Json::out_of_range>(R"({"terms": [{"weight": 1}]})"), HasSubstr("key 'terms[0].text' not found"));
  // A null is treated as absent, so for a required key it gives the missing-key error and not a
  // type error.
  EXPECT_THAT(decodingFailure<Json::out_of_range>(R"({"terms": [{"text": null}]})"), HasSubstr("key 'terms[0].text' not found"));
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  EXPECT_THAT(decodingFailure<Json::parse_error>("{\"terms\": [{\"text\": \"\xC3\x28\"}]}"), HasSubstr("UTF-8"));
  EXPECT_THAT(decodingFailure<Json::parse_error>(R"({"terms": [)"), HasSubstr("parse error"));
  // The brackets balance, so this is well-formed JSON. Only the depth limit makes it a parse
  // error; otherwise it would fail later for not being an object.
  EXPECT_THAT(decodingFailure<Json::parse_error>(std::string(40, '[') + std::string(40, ']')), HasSubstr("nesting deeper than 32"));
  EXPECT_THAT(decodingFailure<Json::parse_error>(""), HasSubstr("parse error"));
  EXPECT_THROW(CustomVocabularyContext::load(folder.path() / "missing.json"), std::system_error);
  EXPECT_TRUE(warnings().empty());  // failures are the caller's to report
}

TEST_F(CustomVocabularyTest, JsonEncodingWritesOnlyGivenKeys) {
  CustomVocabularyConfig config;
  config.terms = {CustomVocabularyTerm("Tovin", 0.1f, Strings{"tovin app"}), CustomVocabularyTerm("B", std::nullopt, std::nullopt,
                                                                                                 std::vector<std::int64_t>{7})};
  config.minTermLength = 2;
  // The text fixes the key order and the omission of unset values. 0.1f must be written as 0.1;
  // widened plainly to double it would print as 0.10000000149011612.
  EXPECT_EQ(config.toJson().dump(),
            R"({"terms":[{"text":"Tovin","weight":0.1,"aliases":["tovin app"]},{"text":"B","tokenIds":[7]}],"minTermLength":2})");
  EXPECT_EQ(CustomVocabularyConfig::fromJson(config.toJson()), config);
  // Adds two thresholds to the round trip that the exact text above does not cover.
  config.alpha = 0.25f;
  config.minSimilarity = 0.75f;
  EXPECT_EQ(CustomVocabularyConfig::fromJson(config.toJson()), config);
}

TEST_F(CustomVocabularyTest, SimpleFormatLines) {
  struct Case {
    std::string line;
    std::vector<CustomVocabularyTerm> terms;
  };
  const auto term = [](std::string text, std::optional<Strings> aliases = std::nullopt) {
    return CustomVocabularyTerm(std::move(text), 10.0f, std::move(aliases));
  };
  // The first colon ends the term, so later ones belong to an alias, as in "a:b". Empty parts
  // between commas are dropped, and a colon with nothing after it is expected to give no alias
  // list. The "\x01" "b" literal is split because b is a hex digit and would otherwise become part
  // of the escape.
  const std::vector<Case> cases = {
      {"   # a comment", {}},
      {"Tessaro", {term("Tessaro")}},
      {"  Two Words \t", {term("Two Words")}},
      {"Tessaro:", {term("Tessaro")}},
      {": alias", {}},
      {"Tovin : tow vin ,  toe vin ", {term("Tovin", Strings{"tow vin", "toe vin"})}},
      {"Tovin: a,,b, ,", {term("Tovin", Strings{"a", "b"})}},
      {"Tovin: a:b, c", {term("Tovin", Strings{"a:b", "c"})}},
      {"Tovin: \x01\tb", {term("Tovin", Strings{"\x01" "b"})}},  // a control character: the tab goes
      {"Tovin#2", {term("Tovin#2")}},      // "#" starts a comment only at the line's start
      {"  ", {}},
  };
  for (const auto& c : cases) {
    const auto context = simple(c.line);
    EXPECT_EQ(context.terms, c.terms) << testing::PrintToString(c.line);
    EXPECT_EQ(context.alpha, 0.5f);
    EXPECT_EQ(context.minTermLength, 3);
  }
  // The literal is split here too, as A is a hex digit.
  EXPECT_EQ(simple("Open\x01" "AI").terms, std::vector{term("Open\x01" "AI")});  // control characters that are not space stay
}

TEST_F(CustomVocabularyTest, SimpleFormatSplitsAtEveryLineBreak) {
  for (const std::string lineBreak : {"\n", "\v", "\f", "\r", "\r\n", "\u0085", "\u2028", "\u2029", "\n\n\r\n"}) {
    // A break that was not recognised would leave one long line and so a single term. "#gamma"
    // must also be seen as starting a line, or it would become a third term. In the last case the
    // extra breaks add empty lines, which give no terms.
    const auto context = simple("alpha" + lineBreak + "beta: b" + lineBreak + "#gamma" + lineBreak);
    ASSERT_EQ(context.terms.size(), 2u) << testing::PrintToString(lineBreak);
    EXPECT_EQ(context.terms[0].text, "alpha");
    EXPECT_EQ(context.terms[1], CustomVocabularyTerm("beta", 10.0f, Strings{"b"}));
  }
}

TEST_F(CustomVocabularyTest, SimpleFormatFiles) {
  const auto context = CustomVocabularyContext::loadFromSimpleFormat(write("# names\nTessaro\nCaf\u00E9: cafe\n1 2 3\n"));
  ASSERT_EQ(context.terms.size(), 3u);
  EXPECT_EQ(context.terms[1].aliases, Strings{"cafe"});
  EXPECT_TRUE(warnings().empty());  // the simple format logs nothing

  try {
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. The whole file is refused, although
    // its first line is fine.
    CustomVocabularyContext::loadFromSimpleFormat(write("ok\n\xFF\xFE bad\n"));
    ADD_FAILURE() << "invalid UTF-8 loaded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::illegal_byte_sequence);
    EXPECT_THAT(error.what(), HasSubstr("not UTF-8 text: " + (folder.path() / "vocabulary").string()));
  }
  EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(folder.path() / "missing.txt"), std::system_error);
}

}  // namespace custom_vocabulary_tests
