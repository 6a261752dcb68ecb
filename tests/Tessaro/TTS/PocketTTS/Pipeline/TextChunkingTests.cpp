/*
 * Checks how text is prepared for speech: it is cut into sentences, then clauses, then words until
 * the chunks fit a token budget, and a chunk is then normalised and given a frame limit. The tests
 * are tables of inputs and exact outputs, and a tokenizer with one token per character makes the
 * budgets easy to count by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tessaro/TTS/PocketTTS/Pipeline/TextChunking.hpp"
#include "tests/support/PocketTtsFixtures.hpp"

namespace text_chunking_tests {

namespace {

using namespace tessaro::PocketTtsSynthesizer;
using tessaro::SentencePieceTokenizer;
using Texts = std::vector<std::string>;

// One piece per printable ASCII character and the word marker, so a text of n such characters
// counts n + 1 tokens: budgets in the tests read as character counts.
const SentencePieceTokenizer& characterTokenizer() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid
  // across tests.
  static const SentencePieceTokenizer tokenizer = [] {
    testing_support::SentencePieceModelWriter writer;
    writer.piece("\xE2\x96\x81", -1);
    // The loop ends at 0x7E, so c never has to pass 0x7F, the largest value of a signed char.
    for (char c = 0x21; c <= 0x7E; ++c) writer.piece(std::string(1, c), -1);
    return SentencePieceTokenizer(writer.bytes());
  }();
  return tokenizer;
}

// The result has 5 * count - 1 characters and therefore 5 * count tokens: ten words make exactly
// 50.
std::string repeatedWords(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + std::string("abcd");
  return text;
}

}  // namespace

TEST(TextChunkingTest, SentenceSplitting) {
  struct Case {
    const char* text;
    Texts sentences;
  };
  // A full stop between digits does not end a sentence (3.50), but one followed by a blank does,
  // even before a digit (3. 5). Titles and single initials do not split, while "p.m." and "e.g."
  // split at both stops. The blank between sentences is dropped, a newline stays with the next
  // sentence, and blank text gives no sentences at all.
  const std::vector<Case> cases = {
      {"Dr. Smith met Mr. Jones.", {"Dr. Smith met Mr. Jones."}},
      {"J. R. R. Tolkien wrote it.", {"J. R. R. Tolkien wrote it."}},
      {"It costs 3.50 today.", {"It costs 3.50 today."}},
      {"Take 2.Then go.", {"Take 2.", "Then go."}},
      {"Costs 3. 5 more", {"Costs 3.", "5 more"}},
      {"We met at 5 p.m. yesterday.", {"We met at 5 p.", "m.", "yesterday."}},
      {"Use e.g. this.", {"Use e.", "g.", "this."}},
      {"Wait... what", {"Wait.", ".", ".", "what"}},
      {"U.S. forces", {"U.S.", "forces"}},
      {"He said \"Stop.\" Then left.", {"He said \"Stop.", "\" Then left."}},
      {"Apples Vs. pears etc. are fine. Yes!", {"Apples Vs. pears etc. are fine.", "Yes!"}},
      {"Really? Yes!No.", {"Really?", "Yes!", "No."}},
      {"First.\nSecond.", {"First.", "\nSecond."}},
      {" \t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitSentences(c.text), c.sentences) << c.text;
}

TEST(TextChunkingTest, ClauseSplitting) {
  struct Case {
    const char* text;
    Texts clauses;
  };
  // A comma between two number characters does not split, but a colon does, as 10:30 shows. The
  // separator stays with the clause before it.
  const std::vector<Case> cases = {
      {"1,000,000 people", {"1,000,000 people"}},
      {"red,green", {"red,", "green"}},
      {"10:30", {"10:", "30"}},
      {"a, b;  c: d", {"a,", "b;", "c:", "d"}},
      {",start", {",", "start"}},
      {"\xC2\xBD,\xC2\xBD", {"\xC2\xBD,\xC2\xBD"}},  // ½,½: vulgar fractions are number characters
  };
  for (const auto& c : cases) EXPECT_EQ(splitAtClauseBoundaries(c.text), c.clauses) << c.text;
}

TEST(TextChunkingTest, ChunksFitTheBudgetWhereTheTextAllows) {
  struct Case {
    const char* what;
    std::string text;
    std::int64_t budget;
    Texts chunks;
  };
  // Some rows land exactly on the budget: "Wait. . . what" has 14 characters, so 15 tokens, and
  // "eeee ffff gggg hhhh" has 19, so 20. In the packing row "Five six seven eight" takes 21 of 25
  // tokens, and " nine" would make it 26. Blank text gives one empty chunk, not an empty list.
  const std::vector<Case> cases = {
      {"empty", "", 50, {""}},
      {"white space only", " \n\t ", 50, {""}},
      {"fits: trimmed, sentences kept together", "  One. Two. Three.  ", 50, {"One. Two. Three."}},
      {"sentences packed up to the budget", "One two. Three four. Five six seven eight nine ten eleven.", 25,
       {"One two. Three four.", "Five six seven eight", "nine ten eleven."}},
      {"an ellipsis packs with blanks", "Wait...    what", 15, {"Wait. . . what"}},
      {"clauses, then words", "aaaa bbbb, cccc dddd; eeee ffff gggg hhhh iiii jjjj.", 20,
       {"aaaa bbbb,", "cccc dddd;", "eeee ffff gggg hhhh", "iiii jjjj."}},
      {"no terminator, no separator: groups of at most the budget", repeatedWords(25), 50,
       {repeatedWords(10), repeatedWords(10), repeatedWords(5)}},
      {"one word over the budget stays whole", std::string(80, 'x'), 50, {std::string(80, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chunkText(c.text, characterTokenizer(), c.budget), c.chunks);
  }
}

TEST(TextChunkingTest, Normalisation) {
  const std::string pad(8, ' ');
  struct Case {
    const char* text;
    std::string normalized;
    std::int64_t framesAfterEos;
  };
  // Fewer than five words get the padding and 3 frames after the end; five or more get no padding
  // and 1 frame. Only the final run of separators is replaced by a full stop, so "abc, ;" keeps
  // its comma. A closing quote does not count as an ending. Some literals are split in two because
  // a hex escape would otherwise swallow a following letter such as e, c or b.
  const std::vector<Case> cases = {
      {"", pad, 3},
      {"hello world", pad + "Hello world.", 3},
      {"one two three four five six", "One two three four five six.", 1},
      {"Wait,;:", pad + "Wait.", 3},
      {"abc, ;", pad + "Abc,.", 3},
      {"\"quoted words here\"", pad + "\"quoted words here\".", 3},
      {"(x) y", pad + "(x) y.", 3},
      {"3 apples", pad + "3 apples.", 3},
      {"Done!", pad + "Done!", 3},
      {"\xC3\x9F" "e und mehr", pad + "SSe und mehr.", 3},                          // ß
      {"\xC3\xA9" "clair time", pad + "\xC3\x89" "clair time.", 3},                 // é
      {"a\xC2\xA0" "b", pad + "A b.", 3},                                            // no-break space
      {"one\xE2\x80\xA8two", pad + "One two.", 3},                                   // U+2028
      {" one\ttwo\nthree \r\n four  five ", "One two three four five.", 1},
      {"one two three four,", pad + "One two three four.", 3},
  };
  for (const auto& c : cases) {
    // The extra parentheses are needed: the preprocessor would take the comma inside the braces as
    // a separator of macro arguments.
    EXPECT_EQ(normalizeText(c.text), (NormalizedChunk{c.normalized, c.framesAfterEos})) << c.text;
  }
}

TEST(TextChunkingTest, FrameLimitCountsBlankSeparatedWords) {
  struct Case {
    const char* text;
    std::int64_t frames;
  };
  // The values follow (words + 2) * 12.5, rounded down: one word gives 37.5, so 37, and ten give
  // 150. Only spaces separate words, so "two\nwords" counts as one word and so does the lone tab,
  // while a double space adds none.
  for (const Case c : {Case{"", 25}, Case{"a", 37}, Case{"a  b", 50}, Case{"a b c", 62}, Case{"a b c d", 75},
                       Case{"a b c d e f g h i j", 150}, Case{"two\nwords", 37}, Case{" \t ", 37}}) {
    EXPECT_EQ(estimateMaxFrames(c.text), c.frames) << c.text;
  }
}

}  // namespace text_chunking_tests
