/*
 * Checks how a vocabulary, a JSON object from token ids to text pieces, is read: keys become
 * 64-bit ids, entries with other keys are dropped, and a wrong shape is refused with a reason.
 * Single keys, text in memory and files on disk are tested in turn.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "Tessaro/ASR/VocabularyFile.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace vocabulary_file_tests {

namespace VocabularyFile = tessaro::VocabularyFile;
using testing::HasSubstr;

// The whole key must be digits with at most one sign, and fit 64 bits: 9223372036854775807 is
// accepted, the next number is not.
TEST(VocabularyFileTest, KeysAreSignedDecimalIds) {
  struct Case {
    const char* key;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {{"0", 0},          {"42", 42},        {"+7", 7},    {"-3", -3},
                        {"007", 7},        {"9223372036854775807", INT64_MAX},
                        {"-9223372036854775808", INT64_MIN},   {"9223372036854775808", std::nullopt},
                        {"", std::nullopt}, {"+", std::nullopt}, {"1e3", std::nullopt}, {" 1", std::nullopt},
                        {"1 ", std::nullopt}, {"--1", std::nullopt}, {"+-1", std::nullopt}, {"x", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(VocabularyFile::parseTokenId(c.key), c.id) << c.key;
}

// A key that is no number is skipped only if its value is a string: "x":"skipped" disappears, but
// "x":null is refused.
TEST(VocabularyFileTest, ParsesAndRefusesWrongShapes) {
  EXPECT_EQ(VocabularyFile::parse(R"({"1":"a","x":"skipped","2":"\u2581b"})"),
            (VocabularyFile::Vocabulary{{1, "a"}, {2, "\u2581b"}}));
  struct Case {
    const char* bytes;
    const char* reason;
  };
  const Case broken[] = {{"[\"a\"]", "the top-level value is array, not an object"},
                         {R"({"1":"a","2":3})", "the value of \"2\" is number, not a string"},
                         {R"({"x":null})", "the value of \"x\" is null, not a string"},
                         {"{\"1\":", "not valid JSON"},
                         {"", "not valid JSON"}};
  for (const Case& c : broken) {
    try {
      VocabularyFile::parse(c.bytes);
      ADD_FAILURE() << "accepted " << c.bytes;
    } catch (const VocabularyFile::VocabularyFileError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
  }
}

TEST(VocabularyFileTest, ReadsFilesAndRefusesMissingOnes) {
  testing_support::TemporaryFolder folder;
  // The stream is a temporary, so the file is closed before it is read.
  std::ofstream(folder.path() / "v.json") << R"({"5":"five"})";
  EXPECT_EQ(VocabularyFile::read(folder.path() / "v.json"), (VocabularyFile::Vocabulary{{5, "five"}}));
  EXPECT_THROW(VocabularyFile::read(folder.path() / "missing.json"), VocabularyFile::VocabularyFileError);
}

}  // namespace vocabulary_file_tests
