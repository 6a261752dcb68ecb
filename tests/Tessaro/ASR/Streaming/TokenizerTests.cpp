/*
 * Checks how a vocabulary JSON file becomes a table of pieces and how ids are turned back into
 * text. Each test writes its JSON to a file in a temporary folder and builds a Tokenizer from that
 * path, then decodes id lists or expects construction to throw. Unknown ids are passed over, while
 * a malformed file is refused as a whole.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Tessaro/ASR/Streaming/Tokenizer.hpp"
#include "Tessaro/ASR/VocabularyFile.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace streaming_tokenizer_tests {

namespace {

using tessaro::Tokenizer;
using tessaro::VocabularyFile::VocabularyFileError;

class StreamingTokenizerTest : public testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    const auto file = folder.path() / ("vocab" + std::to_string(++files) + ".json");
    // The stream is a temporary, closed and flushed at the end of this statement, so the text is
    // on disk before a Tokenizer opens the path.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  testing_support::TemporaryFolder folder;
  int files = 0;
};

TEST_F(StreamingTokenizerTest, DecodesPiecesWithWordMarkersAsSpaces) {
  const Tokenizer tokenizer(write(R"({"0": "▁hel", "1": "lo", "2": "▁world", "3": "▁", "4": "end▁", "5": "\nline\n", "6": "\t▁x"})"));
  struct Case {
    std::vector<std::int64_t> ids;
    std::string text;
  };
  // Trimming works on the joined text: ids 6 and 0 join to a tab, a space and "x hel", and only
  // the outer whitespace goes.
  const std::vector<Case> cases = {
      {{}, ""},
      {{0, 1, 2}, "hello world"},
      {{99, -1, 1000000}, ""},          // ids without a piece are skipped
      {{0, 99, 1}, "hello"},
      {{3}, ""},                        // a lone word marker
      {{1, 3, 1}, "lo lo"},             // between two words: one space
      {{1, 4}, "loend"},                // a trailing marker's space is trimmed
      {{5}, "\nline\n"},                // line breaks stay, also at the ends
      {{6, 0}, "x hel"},                // tabs are trimmed like spaces
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizer.decode(c.ids), c.text);
}

TEST_F(StreamingTokenizerTest, KeepsEveryMemberButDecodesOnlyIntegerKeys) {
  const Tokenizer tokenizer(write(R"({"name": "▁no", "3": "▁yes", "+4": "▁plus", "-2": "▁minus", " 5": "▁spaced"})"));
  EXPECT_EQ(tokenizer.vocab().size(), 5u);
  // "3", "+4" and "-2" parse as ids; "name" and " 5", with its leading space, do not, so id 5
  // below adds nothing.
  EXPECT_EQ(tokenizer.idToToken().size(), 3u);
  EXPECT_EQ(tokenizer.decode({3, 4, -2, 5}), "yes plus minus");
}

TEST_F(StreamingTokenizerTest, WrongFilesFailConstructionSayingWhy) {
  struct Case {
    std::string text;
    std::string says;
  };
  const std::vector<Case> cases = {
      {R"(["▁a", "▁b"])", "the top-level value is array, not an object"},
      {R"({"1": "▁a", "2": 7})", "the value of \"2\" is number, not a string"},
      {R"({"1": "▁a", "2": {"x": "y"}})", "the value of \"2\" is object, not a string"},
      {R"({"1": "▁a")", "not valid JSON"},
      {"", "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Tokenizer tokenizer(write(c.text));
      ADD_FAILURE() << "accepted";
    } catch (const VocabularyFileError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(Tokenizer(folder.path() / "missing.json"), VocabularyFileError);
}

}  // namespace

}  // namespace streaming_tokenizer_tests
