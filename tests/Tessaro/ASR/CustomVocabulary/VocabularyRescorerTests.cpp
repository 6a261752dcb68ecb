/*
 * Checks how VocabularyRescorer replaces transcribed words with vocabulary terms when the CTC log
 * probabilities favour the term. The helpers build small matrices in which a few cells stand out
 * from a floor of -50, so each expected score can be worked out by hand. The tests go from the
 * parts to the whole: words assembled from tokens and the length-dependent weight, then one
 * candidate judged over its time window, then the text rules, and last the full ctcTokenRescore
 * pass. The fixture writes the tokenizer that the rescorers load, so transcribed phrases and terms
 * are encoded with the same pieces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Tessaro/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "tests/Tessaro/ASR/CustomVocabulary/CtcFixture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace vocabulary_rescorer_tests {

namespace fs = std::filesystem;
using tessaro::CtcKeywordSpotter;
using tessaro::CtcLogProbs;
using tessaro::CustomVocabularyContext;
using tessaro::CustomVocabularyTerm;
using tessaro::TokenTiming;
using tessaro::VocabularyRescorer;
using Ids = std::vector<std::int64_t>;
using Aliases = std::vector<std::string>;

namespace {

// The score of a token list that does not fit into its window.
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
// Seconds per matrix row; it converts between the frame numbers used in the helpers and the times
// the rescorer takes.
constexpr double frame = 0.08;

// Columns of ctc_fixture::therapistPieces().
constexpr std::int64_t thera = 2, pist = 3, the = 4, ra = 5, tovin = 6, tobin = 7;

// Leaves the weight and the plain token ids unset; these tests need only the CTC ids, which name
// matrix columns.
CustomVocabularyTerm term(std::string text, Ids ctcTokenIds, std::optional<Aliases> aliases = std::nullopt) {
  return CustomVocabularyTerm(std::move(text), std::nullopt, std::move(aliases), std::nullopt, std::move(ctcTokenIds));
}

// `frames` rows of nine columns at -50, with the given cells set.
struct Cell {
  std::size_t frame;
  std::int64_t column;
  float value;
};
// The nine columns are the ids 0 to 7 and the blank, 8. At -50 an unset piece counts as not heard,
// so a token list with even one such piece scores far below a heard one.
CtcLogProbs matrix(std::size_t frames, std::initializer_list<Cell> cells) {
  CtcLogProbs logProbs(frames, std::vector<float>(9, -50.0f));
  // at() throws for a frame or column outside the matrix, so a mistyped cell fails the test
  // instead of writing elsewhere.
  for (const Cell& cell : cells) logProbs.at(cell.frame).at(static_cast<std::size_t>(cell.column)) = cell.value;
  return logProbs;
}

// One token per word: "\u2581" + the word, from frame `first` to `last` inclusive.
TokenTiming wordToken(const std::string& word, int first, int last) {
  // The end is the start of the frame after `last`: frames 12 to 13 run from 0.96 s to 1.12 s.
  return TokenTiming{"\u2581" + word, 0, first * frame, (last + 1) * frame, 1.0f};
}

class VocabularyRescorerTest : public testing::Test {
 protected:
  // Must run before rescorer(), which loads the tokenizer from this folder.
  VocabularyRescorerTest() { testing_support::CtcModelBuilder(ctc_fixture::therapistPieces()).writeTokenizer(folder.path()); }

  VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms,
                              VocabularyRescorer::Config config = VocabularyRescorer::Config::default_()) const {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    // The spotter is kept with the rescorer and never run by it.
    return VocabularyRescorer::create(CtcKeywordSpotter(tessaro::CtcModels{}, 8), vocabulary, config, folder.path());
  }

  // The term's name is fixed while its tokens are given separately, so the reason texts say
  // 'Therapist' even where the scored piece is `tovin`.
  static VocabularyRescorer::CTCMatchCandidate candidate(std::string phrase, Ids tokens, double start, double end,
                                                         std::int64_t spanLength = 1) {
    VocabularyRescorer::CTCMatchCandidate c;
    c.originalPhrase = std::move(phrase);
    c.vocabTerm = "Therapist";
    c.vocabTokens = std::move(tokens);
    c.similarity = 1.0f;
    c.spanLength = spanLength;
    // Span indices count from 0, one for each word of the span.
    for (std::int64_t i = 0; i < spanLength; ++i) c.spanIndices.push_back(i);
    c.spanStartTime = start;
    c.spanEndTime = end;
    return c;
  }

  testing_support::TemporaryFolder folder;
};

}  // namespace

// ---- words, weights and creation ----------------------------------------------------------------

TEST_F(VocabularyRescorerTest, WordsAreAssembledFromTokenTimings) {
  using Words = std::vector<VocabularyRescorer::WordTiming>;
  const auto timing = [](std::string token, double start, double end) { return TokenTiming{std::move(token), 0, start, end, 1}; };
  struct Case {
    std::vector<TokenTiming> tokens;
    Words words;
  };
  // A word takes the start of its first piece and the end of its last, so "Hel" and "lo" give
  // "Hello" from 0.0 to 0.2. Blank, pad and empty tokens neither split a word nor move its times.
  // A marker with only white space after it produces no word.
  for (const Case& c : {
           Case{{timing("\u2581Hel", 0.0, 0.1), timing("lo", 0.1, 0.2), timing("\u2581world", 0.3, 0.5)},
                {{"Hello", 0.0, 0.2}, {"world", 0.3, 0.5}}},
           Case{{timing("\u2581Hel", 0.0, 0.1), timing("<blank>", 0.1, 0.1), timing("<pad>", 0.1, 0.1), timing("", 0.1, 0.1),
                 timing("lo", 0.1, 0.2), timing("\u2581world", 0.3, 0.5)},
                {{"Hello", 0.0, 0.2}, {"world", 0.3, 0.5}}},
           // A first token without a marker starts a word; a leading space is a marker too.
           Case{{timing("Hel", 0.0, 0.1), timing("lo", 0.1, 0.2), timing(" world", 0.3, 0.5)},
                {{"Hello", 0.0, 0.2}, {"world", 0.3, 0.5}}},
           // The marker alone: the word starts with the next token.
           Case{{timing("\u2581", 1.0, 1.1), timing("abc", 1.1, 1.3)}, {{"abc", 1.1, 1.3}}},
           Case{{timing("\u2581 \t", 0.0, 0.1)}, {}},
           Case{{}, {}},
       }) {
    EXPECT_EQ(VocabularyRescorer::buildWordTimings(c.tokens), c.words);
  }
  EXPECT_TRUE(VocabularyRescorer::isWordBoundary("\u2581a"));
  EXPECT_TRUE(VocabularyRescorer::isWordBoundary(" a"));
  // A marker counts only at the front of the token.
  EXPECT_FALSE(VocabularyRescorer::isWordBoundary("a\u2581"));
  EXPECT_EQ(VocabularyRescorer::stripWordBoundaryPrefix("\u2581ab"), "ab");
  EXPECT_EQ(VocabularyRescorer::stripWordBoundaryPrefix("ab"), "ab");
}

TEST_F(VocabularyRescorerTest, LongerTermsGetAGrowingWeight) {
  const auto config = VocabularyRescorer::Config::default_();
  EXPECT_TRUE(config.useAdaptiveThresholds);
  EXPECT_EQ(config.referenceTokenCount, 3);
  // Up to the reference count of 3 the weight is unchanged. In the values below each doubling adds
  // 0.9, which is 0.3 of the base weight: 3.9 at 6 tokens and 4.8 at 12.
  EXPECT_EQ(config.adaptiveCbw(3.0f, 1), 3.0f);
  EXPECT_EQ(config.adaptiveCbw(3.0f, 3), 3.0f);
  EXPECT_NEAR(config.adaptiveCbw(3.0f, 6), 3.9f, 1e-6f);
  EXPECT_NEAR(config.adaptiveCbw(3.0f, 12), 4.8f, 1e-6f);
  // With adaptive thresholds off, the token count has no effect.
  const VocabularyRescorer::Config fixed{false, 3};
  for (const std::int64_t tokens : {1, 3, 6, 12}) EXPECT_EQ(fixed.adaptiveCbw(3.0f, tokens), 3.0f);
}

TEST_F(VocabularyRescorerTest, CreationNeedsTheTokenizer) {
  // A folder without tokenizer files: creation fails at once with the tokenizer's own error, not
  // at the first rescoring.
  const testing_support::TemporaryFolder empty;
  EXPECT_THROW(VocabularyRescorer::create(CtcKeywordSpotter(tessaro::CtcModels{}, 8), CustomVocabularyContext{},
                                          VocabularyRescorer::Config::default_(), empty.path()),
               tessaro::CtcTokenizer::Error);
  const auto made = rescorer({term("Therapist", {thera, pist})});
  ASSERT_TRUE(made.ctcTokenizer());
  // The space decides the pieces: "the rapist" takes three, "Therapist" two. The capital makes no
  // difference, so this tokenizer lowercases its input.
  EXPECT_EQ(made.ctcTokenizer()->encode("the rapist"), (Ids{the, ra, pist}));
  EXPECT_EQ(made.ctcTokenizer()->encode("Therapist"), (Ids{thera, pist}));
  EXPECT_EQ(made.spotter().blankId(), 8);
  EXPECT_EQ(made.vocabulary().terms.size(), 1u);
}

TEST_F(VocabularyRescorerTest, CreationRefusesAReferenceTokenCountThatIsNotPositive) {
  // The adaptive weight divides by the reference count: 0 would make every longer term's weight
  // infinite, a negative count NaN.
  for (const bool adaptive : {true, false}) {
    // The count is refused even when the adaptive weight is off and would not use it.
    for (const std::int64_t reference : {0, -3}) {
      // Caught by hand instead of with EXPECT_THROW because the message has to name the refused
      // value.
      try {
        rescorer({term("Therapist", {thera, pist})}, VocabularyRescorer::Config{adaptive, reference});
        ADD_FAILURE() << "referenceTokenCount " << reference << " was accepted";
      } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("referenceTokenCount " + std::to_string(reference)), std::string::npos)
            << error.what();
      }
    }
  }
  // 1 is the smallest count accepted.
  EXPECT_EQ(rescorer({term("Therapist", {thera, pist})}, VocabularyRescorer::Config{true, 1}).config().referenceTokenCount, 1);
}

// ---- judging one try ----------------------------------------------------------------------------

TEST_F(VocabularyRescorerTest, ATryIsScoredOverTheSpanAndItsMargin) {
  // No vocabulary is needed: evaluateCTCMatch takes the term's tokens from the candidate.
  const auto made = rescorer({});
  // 1.00 s to 1.40 s with 0.08 s frames and 0.5 s of margin: frames 6 to 22. The term's token
  // is best just outside (frames 5 and 23) and -3 just inside.
  const CtcLogProbs logProbs = matrix(40, {{5, tovin, -1}, {6, tovin, -3}, {22, tovin, -3}, {23, tovin, -1}});
  // The window starts at (1.00 - 0.5) / 0.08 = 6.25, so frame 6, and ends before (1.40 + 0.5) /
  // 0.08 = 23.75, so before frame 23. If frame 5 or 23 were included, the boosted score would be
  // -1 + 3 = 2.
  const auto result = made.evaluateCTCMatch(candidate("tobin", {tovin}, 1.00, 1.40), logProbs, frame, 3.0f, 0.5);
  EXPECT_EQ(result.boostedVocabScore, 0.0f);  // -3 + 3
  // The piece for "tobin" is set nowhere, so the transcribed word gets the floor.
  EXPECT_EQ(result.originalScore, -50.0f);
  EXPECT_TRUE(result.shouldReplace);
  EXPECT_EQ(result.replacement, "Therapist");
  EXPECT_EQ(result.reason, "CTC-vs-CTC: 'Therapist'=0.00 > 'tobin'=-50.00");

  // At the start of the audio the window starts at frame 0; at the end it ends with the frames.
  const CtcLogProbs edges = matrix(40, {{0, tovin, -1}, {39, tovin, -2}});
  // The margin would begin at -0.5 s; cut off at frame 0, the window still holds the -1 there, and
  // -1 + 3 = 2.
  EXPECT_EQ(made.evaluateCTCMatch(candidate("tobin", {tovin}, 0.0, 0.2), edges, frame, 3.0f, 0.5).boostedVocabScore, 2.0f);
  // The margin reaches 3.7 s, about frame 46 of 40. Cut at the last row, it still holds frame 39:
  // -2 + 3 = 1.
  EXPECT_EQ(made.evaluateCTCMatch(candidate("tobin", {tovin}, 3.0, 3.2), edges, frame, 3.0f, 0.5).boostedVocabScore, 1.0f);
}

TEST_F(VocabularyRescorerTest, TheBoostedTermMustBeatTheTranscribedWordsStrictly) {
  // A tie must keep the words, so the two transcribed scores sit exactly on the limit and just
  // below it.
  const auto made = rescorer({});
  // Three term tokens at -2 each: -2 + 3 = 1.0 against a transcribed score of 1.0 or 0.99.
  for (const auto& [original, replaces] : {std::pair{1.0f, false}, std::pair{0.99f, true}}) {
    const CtcLogProbs logProbs = [&] {
      auto m = matrix(20, {{8, tobin, original}});
      // Every frame holds the term's piece at -2, so a list of three still averages -2. Three
      // tokens are the reference count, so the weight stays 3.
      for (auto& row : m) row[tovin] = -2.0f;
      return m;
    }();
    const auto result = made.evaluateCTCMatch(candidate("tobin", {tovin, tovin, tovin}, 0.8, 0.8), logProbs, frame, 3.0f, 0.5);
    EXPECT_EQ(result.boostedVocabScore, 1.0f);
    EXPECT_EQ(result.originalScore, original);
    EXPECT_EQ(result.shouldReplace, replaces) << original;
  }
  // Six tokens get 1.3 times the weight.
  auto sixTokens = matrix(20, {});
  // The weight becomes 3.9 for six tokens, so the result is -2 + 3.9 = 1.9 where a fixed weight
  // would give 1.
  for (auto& row : sixTokens) row[tovin] = -2.0f;
  const auto result = made.evaluateCTCMatch(candidate("tobin", Ids(6, tovin), 0.8, 0.8), sixTokens, frame, 3.0f, 0.5);
  EXPECT_NEAR(result.boostedVocabScore, -2.0f + 3.9f, 1e-5f);
}

TEST_F(VocabularyRescorerTest, TriesThatCannotBeComparedKeepTheWords) {
  const auto made = rescorer({});
  const CtcLogProbs logProbs = matrix(40, {{12, tovin, -1}});
  // A window shorter than both token lists: negative infinity on both sides.
  auto narrow = made.evaluateCTCMatch(candidate("the rapist", {thera, pist}, 1.0, 1.0, 2), logProbs, frame, 3.0f, 0.0);
  // Adding the weight to negative infinity changes nothing, and infinity is not greater than
  // itself, so the strict comparison keeps the words.
  EXPECT_FALSE(narrow.shouldReplace);
  EXPECT_EQ(narrow.reason, "CTC-vs-CTC (multi-word): 'Therapist'=-inf > 'the rapist'=-inf");

  // A phrase that encodes to no tokens has nothing to compare with. The try ends before the weight
  // is added, so the term score is -1 and not 2.
  const auto empty = made.evaluateCTCMatch(candidate("", {tovin}, 1.0, 1.0), logProbs, frame, 3.0f, 0.5);
  EXPECT_FALSE(empty.shouldReplace);
  EXPECT_EQ(empty.originalScore, minusInfinity);
  EXPECT_EQ(empty.boostedVocabScore, -1.0f);  // the bare term score
  EXPECT_EQ(empty.replacement, "Therapist");
  EXPECT_EQ(empty.reason, "Empty tokens for original phrase");

  const double infinity = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double frameDuration, start, end, margin;
  };
  // Besides zero, negative and non-finite values, the cases hold finite ones whose frame number is
  // too large: 1e300 seconds, or 1 second divided by a frame of 1e-300. They must be refused
  // before the conversion to an integer index, because converting a double that is out of range is
  // undefined in C++.
  for (const Case& c : {Case{0.0, 1.0, 1.1, 0.5}, Case{-frame, 1.0, 1.1, 0.5}, Case{nan, 1.0, 1.1, 0.5},
                        Case{infinity, 1.0, 1.1, 0.5}, Case{frame, infinity, 1.1, 0.5}, Case{frame, 1.0, nan, 0.5},
                        Case{frame, 1.0, 1e300, 0.5}, Case{frame, -1e300, 1.0, 0.5}, Case{frame, 1.0, 1.1, nan},
                        Case{1e-300, 1.0, 1.1, 0.5}}) {
    const auto result =
        made.evaluateCTCMatch(candidate("tobin", {tovin}, c.start, c.end), logProbs, c.frameDuration, 3.0f, c.margin);
    EXPECT_FALSE(result.shouldReplace);
    EXPECT_EQ(result.reason, "Invalid time window") << c.frameDuration << " " << c.start << " " << c.end;
  }
}

// ---- rules and text ------------------------------------------------------------------------------

TEST_F(VocabularyRescorerTest, ThresholdRules) {
  using R = VocabularyRescorer;
  // A single word needs just the given minimum. For two words 0.5 is raised to 0.55, while a
  // minimum of 0.6 already suffices for three.
  EXPECT_EQ(R::requiredSimilarity(0.5f, 1), 0.5f);
  EXPECT_EQ(R::requiredSimilarity(0.5f, 2), 0.55f);
  EXPECT_EQ(R::requiredSimilarity(0.6f, 3), 0.6f);

  // The higher demand of 0.8 needs both a length ratio under 0.75 and a word of at most four
  // letters. It only raises the threshold: a given 0.9 stays. An empty term leaves it as it was.
  EXPECT_EQ(R::checkLengthRatioRules("zeta", "Tessaro", 0.1f, 0.5f), 0.8f);   // 4 / 7 < 0.75
  EXPECT_EQ(R::checkLengthRatioRules("zetas", "Tessaro", 0.1f, 0.5f), 0.5f);  // five letters
  EXPECT_EQ(R::checkLengthRatioRules("zeta", "Tessaro", 0.1f, 0.9f), 0.9f);
  EXPECT_EQ(R::checkLengthRatioRules("zet", "Tess", 0.1f, 0.5f), 0.5f);       // ratio exactly 0.75
  EXPECT_EQ(R::checkLengthRatioRules("zet", "", 0.1f, 0.5f), 0.5f);

  // The result pairs "skip this try" with the similarity now required. A lone stopword is skipped,
  // while a two-word span that contains one is still tried, but at 0.85. An empty word list or a
  // span length of 0 changes nothing.
  EXPECT_EQ(R::checkStopwordRules("the", 1, {}, "Thee", 0.5f), std::make_pair(true, 0.5f));
  EXPECT_EQ(R::checkStopwordRules("thy", 1, {}, "Thee", 0.5f), std::make_pair(false, 0.5f));
  EXPECT_EQ(R::checkStopwordRules("the", 2, {"the", "rapist"}, "Therapist", 0.55f), std::make_pair(false, 0.85f));
  EXPECT_EQ(R::checkStopwordRules("ther", 2, {"ther", "apist"}, "Therapist", 0.55f), std::make_pair(false, 0.55f));
  EXPECT_EQ(R::checkStopwordRules("the", 2, {}, "Therapist", 0.55f), std::make_pair(false, 0.55f));
  EXPECT_EQ(R::checkStopwordRules("the", 0, {"the"}, "Therapist", 0.55f), std::make_pair(false, 0.55f));

  // Fixes the size of the list, so a word added or removed by accident shows up here.
  EXPECT_EQ(R::stopwords().size(), 122u);
  for (const char* word : {"a", "the", "it", "thought", "last"}) EXPECT_TRUE(R::stopwords().contains(word)) << word;
  // The lookup is case-sensitive, so a word has to be lowercased before it is looked up.
  EXPECT_FALSE(R::stopwords().contains("The"));
}

TEST_F(VocabularyRescorerTest, TextIsNormalisedForComparison) {
  struct Case {
    std::string text, normalized;
  };
  // Apostrophes and hyphens stay, other punctuation goes, and runs of white space shrink to one
  // space with the ends trimmed. Spaces are merged after punctuation is removed, or "a , b" would
  // keep two. A no-break space is dropped, not turned into a space, so its neighbours join.
  // Letters outside ASCII are lowercased too.
  for (const Case& c : {Case{"Hello, World!", "hello world"}, Case{"e.g.", "eg"}, Case{"a  b", "a b"},
                        Case{" don't  stop-it ", "don't stop-it"}, Case{"!!!", ""}, Case{"a\tb\nc", "a b c"},
                        Case{"a\r\nb", "a b"}, Case{"a\u00A0b", "ab"}, Case{"a , b", "a b"},
                        Case{"\u00DCber Caf\u00E9 \u0663", "\u00FCber caf\u00E9 \u0663"}, Case{"", ""}}) {
    EXPECT_EQ(VocabularyRescorer::normalizeForSimilarity(c.text), c.normalized) << c.text;
  }
  // Two empty texts count as equal, although there is no length to divide by.
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("", ""), 1.0f);
  // One edit over the longer length of three characters.
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("cat", "cot"), 1.0f - 1.0f / 3.0f);
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("ABC", "abc"), 1.0f);
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("abc", ""), 0.0f);
  // User-perceived characters: a precomposed letter equals the letter with its combining mark.
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("caf\u00E9", "cafe\u0301"), 1.0f);
  // Five characters on each side with one different: 1 - 1/5 = 0.8. Counted by code points there
  // would be six on one side and the result would be about 0.83.
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("cafe\u0301s", "cafes"), 0.8f);
}

TEST_F(VocabularyRescorerTest, ReplacementsTakeTheTranscribedCapital) {
  struct Case {
    std::string original, replacement, result;
  };
  // Only the first character decides: "3D" starts with a digit, so its later capital has no effect
  // on the replacement. An empty text on either side leaves the replacement unchanged.
  for (const Case& c : {Case{"The", "therapist", "Therapist"}, Case{"the", "therapist", "therapist"},
                        Case{"The", "Therapist", "Therapist"}, Case{"The", "3d", "3d"}, Case{"", "x", "x"},
                        Case{"The", "", ""}, Case{"\u00C9t\u00E9", "\u00E9lan", "\u00C9lan"},
                        // Full upper-casing may lengthen the first character.
                        Case{"Stra\u00DFe", "\u00DFtra", "SStra"}, Case{"3D", "tovin", "tovin"}}) {
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization(c.original, c.replacement), c.result) << c.original;
  }
}

TEST_F(VocabularyRescorerTest, FormsGatherTheAliasesOfEveryEntryOfTheTerm) {
  // The first two entries name the same term in different case, so each must yield the aliases of
  // both. "TOVIN" repeats the term once normalised, and "!!" normalises to nothing; neither adds a
  // form.
  const auto made = rescorer({term("Tovin", {tovin}, Aliases{"toe vin"}), term("tovin", {tovin}, Aliases{"Tobin", "TOVIN", "!!"}),
                              term("Thera-pist", {thera, pist})});
  using Form = VocabularyRescorer::NormalizedForm;
  // The number is the count of words in the form: 2 for "toe vin". "thera-pist" counts as one
  // because the hyphen is kept.
  const std::vector<Form> expected{{"tovin", 1}, {"toe vin", 2}, {"tobin", 1}};
  EXPECT_EQ(made.buildNormalizedForms(made.vocabulary().terms[0]), expected);
  EXPECT_EQ(made.buildNormalizedForms(made.vocabulary().terms[1]), expected);
  EXPECT_EQ(made.buildNormalizedForms(made.vocabulary().terms[2]), (std::vector<Form>{{"thera-pist", 1}}));
  // One set over all terms, with shared forms held once.
  EXPECT_EQ(made.buildVocabularyNormalizedSet(), (std::set<std::string>{"tovin", "toe vin", "tobin", "thera-pist"}));
}

// ---- the rescoring pass --------------------------------------------------------------------------

TEST_F(VocabularyRescorerTest, WithoutWordsOrFramesTheTranscriptStands) {
  const auto made = rescorer({term("Therapist", {thera, pist})});
  const CtcLogProbs logProbs = matrix(20, {});
  const auto noWords = made.ctcTokenRescore("the  rapist ", {}, logProbs, frame, 3.0f, 0.5, 0.5f);
  // Returned exactly as given, with the double space and the trailing one.
  EXPECT_EQ(noWords, (VocabularyRescorer::RescoreOutput{"the  rapist ", {}, false}));
  const auto noFrames = made.ctcTokenRescore("the  rapist ", {wordToken("the", 1, 1)}, {}, frame, 3.0f, 0.5, 0.5f);
  EXPECT_EQ(noFrames, (VocabularyRescorer::RescoreOutput{"the  rapist ", {}, false}));
  // Words and frames but no winning try (the words' own pieces are heard, the term's first is
  // not): the words rejoined, not modified.
  const auto heard = matrix(20, {{1, the, -0.1f}, {3, ra, -0.1f}, {4, pist, -0.1f}});
  const auto kept = made.ctcTokenRescore("the  rapist ", {wordToken("the", 1, 1), wordToken("rapist", 3, 4)}, heard,
                                         frame, 3.0f, 0.5, 0.5f);
  // The words average -0.1. The term averages about -25, because its first piece is unheard, and a
  // weight of 3 cannot make up for that. The text is rebuilt from the words with single spaces,
  // yet wasModified stays false, as it tells only of replacements.
  EXPECT_EQ(kept, (VocabularyRescorer::RescoreOutput{"the rapist", {}, false}));
}

TEST_F(VocabularyRescorerTest, ShorterSpansAreAppliedFirst) {
  const auto made = rescorer({term("Therapist", {thera, pist})});
  // The term's first piece is heard on "the" (frame 10), the rest on "rapist".
  const auto heard = [](std::size_t rapist) {
    // `rapist` is the frame where that word begins. Its two pieces sit on neighbouring frames,
    // while the pieces for "the" stay at frame 10.
    return matrix(60, {{10, thera, -1}, {10, the, -2}, {rapist, ra, -1}, {rapist + 1, pist, -0.5f}});
  };
  // "rapist" right after "the": its own window reaches frame 10, so the one-word try wins and
  // the two-word try over the same word is not applied.
  const auto close = made.ctcTokenRescore("the rapist", {wordToken("the", 10, 10), wordToken("rapist", 12, 13)},
                                          heard(12), frame, 3.0f, 0.5, 0.5f);
  // The window of "rapist" opens at (0.96 - 0.5) / 0.08 = 5.75, well before frame 10. The term's
  // first piece is therefore in reach, although it was heard on the word before.
  EXPECT_EQ(close.text, "the Therapist");
  ASSERT_EQ(close.replacements.size(), 1u);
  // Scores are averages over the tokens. The word has -1 and -0.5, so -0.75; the term has the same
  // average plus 3. Two tokens are below the reference count, so the weight is not raised.
  EXPECT_EQ(close.replacements[0], (VocabularyRescorer::RescoringResult{"rapist", -0.75f, "Therapist", 2.25f, true,
                                                                        "CTC-vs-CTC: 'Therapist'=2.25 > 'rapist'=-0.75"}));
  EXPECT_TRUE(close.wasModified);

  // A pause of 1.5 s: only the two-word try reaches both pieces.
  const auto apart = made.ctcTokenRescore("the rapist", {wordToken("the", 10, 10), wordToken("rapist", 30, 31)},
                                          heard(30), frame, 3.0f, 0.5, 0.5f);
  // The window of "rapist" alone now opens near frame 23 and misses the term's first piece at
  // frame 10. That one-word try loses, which leaves both words free for the two-word try.
  EXPECT_EQ(apart.text, "Therapist");
  ASSERT_EQ(apart.replacements.size(), 1u);
  EXPECT_EQ(apart.replacements[0].originalWord, "the rapist");
  // The three pieces of "the rapist" average (-2 - 1 - 0.5) / 3 = -1.17.
  EXPECT_EQ(apart.replacements[0].reason, "CTC-vs-CTC (multi-word): 'Therapist'=2.25 > 'the rapist'=-1.17");
}

TEST_F(VocabularyRescorerTest, WhichWordsAreTriedForWhichTerms) {
  // Both terms' tokens are strong everywhere; the words' own tokens are not.
  CtcLogProbs strong = matrix(40, {});
  // No cell is above -0.5, so a one-token term at -0.5 + 3 = 2.5 beats the word by sound. What
  // differs between the cases is whether the text rules let the try happen.
  for (auto& row : strong) row[tovin] = row[tobin] = -0.5f;
  struct Case {
    const char* name;
    std::vector<CustomVocabularyTerm> terms;
    std::string word;
    std::string text;
  };
  // "tobim" is 0.8 similar to "tobin" and 0.6 to "tovin". "tovbin" is one edit from both, so the
  // order of the terms decides. "thy" just reaches 0.5 against "thee". "tova" is about 0.57
  // similar to "tovinas", enough for 0.5 but not for the 0.8 asked of short words. "tu" would
  // reach 0.5 against "tv", so it is the term's length that rules it out.
  for (const Case& c : {
           Case{"closer form wins", {term("tovin", {tovin}), term("tobin", {tobin})}, "tobim", "tobin"},
           Case{"equal similarity: first collected", {term("tovin", {tovin}), term("tobin", {tobin})}, "tovbin", "tovin"},
           Case{"another term's text is left alone", {term("tovin", {tovin}), term("tobin", {tobin})}, "tobin", "tobin"},
           Case{"unless it is also one of the term's forms",
                {term("tovin", {tovin}, Aliases{"tobin"}), term("tobin", {tobin})}, "tobin", "tovin"},
           Case{"the term itself is left alone", {term("Tovin", {tovin})}, "tovin", "tovin"},
           Case{"a lone stopword is never tried", {term("thee", {tovin})}, "the", "the"},
           Case{"a word that is no stopword is", {term("thee", {tovin})}, "thy", "thee"},
           Case{"a five-word form skips the term, alias too",
                {term("one two three four five", {tovin}, Aliases{"tovin"})}, "tovim", "tovim"},
           Case{"the alias alone is tried", {term("one two three four", {tovin}, Aliases{"tovin"})}, "tovim",
                "one two three four"},
           Case{"short words need 0.8", {term("tovinas", {tovin})}, "tova", "tova"},
           Case{"too short a term", {term("tv", {tovin})}, "tu", "tu"},
           Case{"a term without tokens", {CustomVocabularyTerm("tovin")}, "tovim", "tovim"},
       }) {
    const auto made = rescorer(c.terms);
    // The last argument is the minimum similarity that the rules may raise.
    const auto output = made.ctcTokenRescore(c.word, {wordToken(c.word, 10, 11)}, strong, frame, 3.0f, 0.5, 0.5f);
    EXPECT_EQ(output.text, c.text) << c.name;
    // A try that is skipped must leave the flag unset, not just the text unchanged.
    EXPECT_EQ(output.wasModified, c.text != c.word) << c.name;
  }
}

TEST_F(VocabularyRescorerTest, SpansJoinWordsTowardsTheTerm) {
  CtcLogProbs strong = matrix(60, {});
  // Every term below uses this one piece, so a permitted try wins by sound and the result shows
  // which spans were formed.
  for (auto& row : strong) row[tovin] = -0.5f;
  const auto words = [](std::vector<std::string> texts) {
    std::vector<TokenTiming> tokens;
    // Each word covers two frames with one free frame before the next: 10 to 11, 13 to 14, 16 to
    // 17.
    for (std::size_t i = 0; i < texts.size(); ++i) tokens.push_back(wordToken(texts[i], 10 + 3 * static_cast<int>(i), 11 + 3 * static_cast<int>(i)));
    return tokens;
  };
  struct Case {
    const char* name;
    CustomVocabularyTerm term;
    std::vector<std::string> words;
    std::string text;
  };
  // In the third case "aro" is itself a form of the term, so it is replaced alone and not joined
  // to "tess". In the last case a single word stands against a term of two words; it is not tried,
  // however similar the letters are.
  for (const Case& c : {
           Case{"two words joined", term("Tessaro", {tovin}), {"tess", "aro", "works"}, "Tessaro works"},
           Case{"three words for a long term", term("Tessarovin", {tovin}), {"tessaro", "v", "in"}, "Tessarovin"},
           Case{"the next word already matches", term("Tessaro", {tovin}, Aliases{"aro"}), {"tess", "aro"}, "tess Tessaro"},
           Case{"a two-word term over two words", term("Tovin Labs", {tovin}), {"tobin", "labs", "rocks"}, "Tovin Labs rocks"},
           Case{"one word gets no multi-word try", term("Tovin Labs", {tovin}), {"tobinlabs"}, "tobinlabs"},
       }) {
    const auto made = rescorer({c.term});
    std::string transcript;
    // Joined with single spaces, so the transcript holds the same words as the timings passed
    // beside it.
    for (const auto& word : c.words) transcript += (transcript.empty() ? "" : " ") + word;
    EXPECT_EQ(made.ctcTokenRescore(transcript, words(c.words), strong, frame, 3.0f, 0.5, 0.5f).text, c.text) << c.name;
  }
}

}  // namespace vocabulary_rescorer_tests
