/*
 * Scores a vocabulary term and the transcribed phrase over the same window of CTC frames and
 * accepts the term when its boosted score is strictly higher. Around that test sit the string
 * rules the rescoring pass applies first: normalising text into comparable forms, collecting a
 * term's written forms, and raising the similarity a candidate must reach. Normalisation comes
 * before the rest, because the stopword lookup, the vocabulary set and the word counts all rely on
 * its output. Apart from the vocabulary, tokenizer and configuration read by the const methods, no
 * state is kept between calls.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/Unicode.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Tessaro/ASR/CustomVocabulary/Rescorer/CharacterCodes.hpp"
#include "Tessaro/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

// The judgement of one try (constrained CTC scores of the term against the transcribed words)
// and the rules and text operations the rescoring pass filters its tries with.
namespace tessaro {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float multiWordSimilarityFloor = 0.55f;

std::string formatScore(float score) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(score));
  // 64 bytes hold the longest finite float in this format: a sign, 39 digits, the point and two
  // decimals.
  return buffer;
}

// A quotient of seconds by the frame duration as a whole frame index, truncated toward zero;
// none when it is not finite or would leave the range in which frame arithmetic stays exact.
std::optional<std::int64_t> framesIn(double seconds, double frameDuration) {
  // For example, 1.0 s at 0.08 s per frame is 12.5 and gives frame 12, while -0.1 s is -1.25 and
  // gives -1.
  const double frames = std::trunc(seconds / frameDuration);
  // Two values within 4.0e18 add up to at most 8.0e18, below the 64-bit limit of about 9.22e18, so
  // adding or subtracting the margin cannot overflow. The test has to precede the cast, which is
  // undefined for values that do not fit.
  if (!std::isfinite(frames) || std::fabs(frames) > 4.0e18) return std::nullopt;
  return static_cast<std::int64_t>(frames);
}

// Upper-case: lower-casing changes it and upper-casing does not; lower-case the other way round.
bool isUppercaseCharacter(std::string_view character) {
  // A digit or a letter without case fails both this test and the next, since neither mapping
  // changes it.
  return platform::text::lowercased(character) != character && platform::text::uppercased(character) == character;
}
bool isLowercaseCharacter(std::string_view character) {
  return platform::text::uppercased(character) != character && platform::text::lowercased(character) == character;
}

// Leading spaces are skipped, so "  New York" gives "New"; an empty phrase or one of spaces alone
// comes back unchanged.
std::string firstSpaceSeparatedPiece(const std::string& phrase) {
  const auto start = phrase.find_first_not_of(' ');
  if (start == std::string::npos) return phrase;
  const auto end = phrase.find(' ', start);
  return phrase.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::int64_t characterCount(std::string_view text) {
  return static_cast<std::int64_t>(platform::text::graphemeCount(text));
}

// Counts runs of non-space characters. Testing for the plain space is enough because
// normalizeForSimilarity has already turned tabs and line breaks into spaces; a hyphen does not
// split, so "x-ray" is one word.
std::int64_t wordCount(const std::string& normalized) {
  std::int64_t count = 0;
  bool inWord = false;
  for (const char c : normalized) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++count;
    }
  }
  return count;
}

}  // namespace

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const CtcLogProbs& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
  // Starts as a refusal, so each early return below leaves shouldReplace false and only has to
  // state its reason.
  CTCMatchResult result{false, negativeInfinity, negativeInfinity, candidate.vocabTerm, "Invalid time window"};
  // Written as a negated comparison so that NaN is rejected along with zero and negative
  // durations.
  if (!(frameDuration > 0) || !std::isfinite(frameDuration)) return result;
  const auto margin = framesIn(marginSeconds, frameDuration);
  const auto spanStart = framesIn(candidate.spanStartTime, frameDuration);
  const auto spanEnd = framesIn(candidate.spanEndTime, frameDuration);
  if (!margin || !spanStart || !spanEnd) return result;
  // A span from 1.0 to 1.5 s with a 0.5 s margin and 0.08 s frames covers frames 12 to 18 with a
  // margin of 6, so the window runs from 6 to 24, cut to the frames available.
  const std::int64_t startFrame = std::max<std::int64_t>(0, *spanStart - *margin);
  const std::int64_t endFrame = std::min(*spanEnd + *margin, static_cast<std::int64_t>(logProbs.size()));

  CtcDPAlgorithm::Workspace workspace;
  const float vocabScore =
      CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, candidate.vocabTokens, startFrame, endFrame, workspace).score;
  // Stored unboosted so that the two returns below still report a score for the term; it is
  // overwritten once the boost is known.
  result.boostedVocabScore = vocabScore;
  if (!ctcTokenizer_) {
    result.reason = "No tokenizer available";
    return result;
  }
  const std::vector<std::int64_t> originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
  if (originalTokens.empty()) {
    result.reason = "Empty tokens for original phrase";
    return result;
  }
  // Uses the same window as the term; otherwise the two scores could not be compared.
  result.originalScore =
      CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, originalTokens, startFrame, endFrame, workspace).score;
  // Only the term receives the boost. With scores of -5 for the term and -4 for the original, an
  // effective boost of 3 lifts the term to -2 and it wins.
  const float effectiveCbw = config_.adaptiveCbw(cbw, static_cast<std::int64_t>(candidate.vocabTokens.size()));
  result.boostedVocabScore = vocabScore + effectiveCbw;
  // Strict, so a tie keeps the transcribed words, as does the case where both scores are negative
  // infinity.
  result.shouldReplace = result.boostedVocabScore > result.originalScore;
  result.replacement = preserveCapitalization(firstSpaceSeparatedPiece(candidate.originalPhrase), candidate.vocabTerm);
  result.reason = std::string(candidate.spanLength >= 2 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" +
                  candidate.vocabTerm + "'=" + formatScore(result.boostedVocabScore) + " > '" +
                  candidate.originalPhrase + "'=" + formatScore(result.originalScore);
  return result;
}

// Looks the words up and leaves the decision to stopwordRule, which the pass calls directly with
// flags it has worked out once per word. The lookup is exact, so words must arrive normalised.
std::pair<bool, float> VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord, std::int64_t spanLength,
                                                              const std::vector<std::string>& spanWords,
                                                              const std::string&, float currentSimilarity) {
  const auto& words = stopwords();
  const bool spanHoldsStopword =
      std::any_of(spanWords.begin(), spanWords.end(), [&](const std::string& word) { return words.contains(word); });
  return stopwordRule(words.contains(normalizedWord), spanLength, spanHoldsStopword, currentSimilarity);
}

// Returns whether to skip the try and the similarity it must reach; the float passed in is that
// threshold so far, not a measured similarity. A lone stopword is skipped, whereas in a longer
// span a stopword only raises the threshold, and firstIsStopword has no effect there.
std::pair<bool, float> VocabularyRescorer::stopwordRule(bool firstIsStopword, std::int64_t spanLength,
                                                        bool spanHoldsStopword, float currentSimilarity) {
  if (spanLength == 1) return {firstIsStopword, currentSimilarity};
  if (spanLength >= 2 && spanHoldsStopword) {
    return {false, std::max(ContextBiasingConstants::stopwordSpanSimilarity, currentSimilarity)};
  }
  return {false, currentSimilarity};
}

float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm, float,
                                                float minSimilarity) {
  // Lengths are user-perceived characters, so an accented letter counts once however many bytes it
  // takes.
  return lengthRatioThreshold(characterCount(normalizedWord), characterCount(vocabTerm), minSimilarity);
}

float VocabularyRescorer::lengthRatioThreshold(std::int64_t wordLength, std::int64_t termLength, float minSimilarity) {
  // Guards the division below against a term without characters.
  if (termLength == 0) return minSimilarity;
  const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
  // Both conditions must hold: a 3-character word against a 12-character term has ratio 0.25, but
  // the stricter threshold applies only if 3 also counts as short. Taking the maximum means the
  // rule can never loosen the caller's minimum.
  if (ratio < ContextBiasingConstants::lengthRatioThreshold && wordLength <= ContextBiasingConstants::shortWordMaxLength) {
    return std::max(ContextBiasingConstants::shortWordSimilarity, minSimilarity);
  }
  return minSimilarity;
}

float VocabularyRescorer::requiredSimilarity(float minSimilarity, std::int64_t spanLength) {
  // A minimum of 0.4 becomes 0.55 for two words and stays 0.4 for one; a minimum of 0.7 stays 0.7
  // for both.
  return spanLength >= 2 ? std::max(minSimilarity, multiWordSimilarityFloor) : minSimilarity;
}

// Raises the first character only, and never lowers one: "Tomatoe" with "tomato" gives "Tomato",
// while a term that does not begin in lower case is returned as written.
std::string VocabularyRescorer::preserveCapitalization(const std::string& original, const std::string& replacement) {
  if (original.empty() || replacement.empty()) return replacement;
  const platform::text::Graphemes originalCharacters(original);
  const platform::text::Graphemes replacementCharacters(replacement);
  if (!isUppercaseCharacter(originalCharacters[0]) || !isLowercaseCharacter(replacementCharacters[0])) {
    return replacement;
  }
  return platform::text::uppercased(replacementCharacters[0]) + replacementCharacters.dropFirst(1);
}

// Covers all terms, including those the pass skips as too short, because the pass uses the set to
// leave alone words that already are a form of another term.
std::set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
  std::set<std::string> normalizedSet;
  const auto add = [&](const std::string& text) {
    std::string normalized = normalizeForSimilarity(text);
    if (!normalized.empty()) normalizedSet.insert(std::move(normalized));
  };
  for (const CustomVocabularyTerm& term : vocabulary_.terms) {
    add(term.text);
    if (term.aliases) std::for_each(term.aliases->begin(), term.aliases->end(), add);
  }
  return normalizedSet;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
  // Holds pointers into the term and the vocabulary, which stay unchanged during this const call.
  // The term's own text goes first and so leads the result unless it normalises to nothing.
  std::vector<const std::string*> written{&term.text};
  const auto addAliases = [&](const CustomVocabularyTerm& entry) {
    if (!entry.aliases) return;
    for (const std::string& alias : *entry.aliases) written.push_back(&alias);
  };
  for (const CustomVocabularyTerm& entry : vocabulary_.terms) {
    if (entry.textLowercased == term.textLowercased) addAliases(entry);
  }
  // Needed when the term is not itself an entry of the vocabulary; otherwise its aliases are
  // already listed and the duplicate check below drops the repeats.
  addAliases(term);

  std::vector<NormalizedForm> forms;
  for (const std::string* text : written) {
    std::string normalized = normalizeForSimilarity(*text);
    if (normalized.empty()) continue;
    if (std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& form) { return form.normalized == normalized; })) {
      continue;
    }
    // Counted before the string is moved from in the next statement.
    const std::int64_t words = wordCount(normalized);
    forms.push_back({std::move(normalized), words});
  }
  return forms;
}

std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
  const std::string lowered = platform::text::lowercased(text);
  std::string output;
  output.reserve(lowered.size());
  // Starting as true suppresses leading spaces, and keeping it true through dropped characters
  // merges the spaces around them: "Rock & Roll" becomes "rock roll".
  bool lastWasSeparator = true;
  for (std::size_t offset = 0; offset < lowered.size();) {
    std::size_t length = 0;
    const char32_t scalar = platform::text::codePointAt(lowered, offset, &length);
    // Other punctuation is dropped without leaving a gap, so "A.I." becomes "ai" and "a/b" becomes
    // "ab".
    if (scalar == U'\'' || scalar == U'-' || platform::text::isAlphanumeric(scalar)) {
      output.append(lowered, offset, length);
      lastWasSeparator = false;
    } else if (scalar == U' ' || scalar == U'\t' || scalar == U'\n') {
      if (!lastWasSeparator && !output.empty()) output.push_back(' ');
      lastWasSeparator = true;
    }
    offset += length;
  }
  // Removes the single space that trailing white space leaves behind.
  return platform::text::trimmed(output);
}

// Lower-cases but does not normalise, so punctuation and spacing remain in the compared text.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
  CharacterCodes characters;
  return characters.similarity(characters.codes(platform::text::lowercased(a)),
                               characters.codes(platform::text::lowercased(b)));
}

// Built once, on first use, and shared by later calls. Entries must be in the form
// normalizeForSimilarity produces, lower-case and without stray punctuation, or no word will match
// them.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
  static const std::unordered_set<std::string> words{
      "a",     "an",    "the",   "some",    "any",    "no",    "every", "each",  "all",   "and",   "or",
      "but",   "so",    "if",    "then",    "than",   "as",    "in",    "on",    "at",    "to",    "for",
      "of",    "with",  "by",    "from",    "up",     "down",  "out",   "about", "into",  "over",  "after",
      "before", "between", "under", "is",   "are",    "was",   "were",  "be",    "been",  "being", "am",
      "have",  "has",   "had",   "do",      "does",   "did",   "will",  "would", "can",   "could", "go",
      "goes",  "went",  "come",  "comes",   "came",   "get",   "got",   "take",  "took",  "make",  "made",
      "say",   "said",  "see",   "saw",     "know",   "knew",  "think", "thought", "i",   "you",   "he",
      "she",   "it",    "we",    "they",    "me",     "him",   "her",   "us",    "them",  "my",    "your",
      "his",   "its",   "our",   "their",   "this",   "that",  "these", "those", "who",   "what",  "which",
      "where", "when",  "how",   "why",     "just",   "also",  "only",  "even",  "still", "now",   "here",
      "there", "very",  "well",  "back",    "way",    "own",   "new",   "old",   "good",  "great", "first",
      "last"};
  return words;
}

}  // namespace tessaro
