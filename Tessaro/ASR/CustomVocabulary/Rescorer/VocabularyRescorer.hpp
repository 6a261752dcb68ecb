#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Tessaro/ASR/ASRTypes.hpp"
#include "Tessaro/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

namespace tessaro {

// Corrects a finished transcript towards the terms of a custom vocabulary. Words and short word
// spans whose text resembles a term are tried; each try compares the term's constrained CTC
// score (plus a boost weight, cbw) with the score of the transcribed words' own CTC tokens in
// the same stretch of frames, and the term replaces the words only when it wins. Replacements
// never overlap; shorter spans are applied first.
//
// A value that never changes after create(): copies share the tokenizer; rescoring reads only
// the rescorer and its arguments, never fails, and may run on any thread.
class VocabularyRescorer {
 public:
  struct Config {
    bool useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
    std::int64_t referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;

    static Config default_() { return {}; }  // `default` is a keyword
    // baseCbw x (1 + 0.3 log2(tokenCount / referenceTokenCount)) for terms longer than the
    // reference when adaptive; baseCbw otherwise. Longer terms gather more negative score.
    float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;
    bool operator==(const Config&) const = default;
  };

  // One applied replacement.
  struct RescoringResult {
    std::string originalWord;                    // the transcribed word, or the span's words joined by spaces
    float originalScore = 0;                     // CTC score of its tokens in the window
    std::optional<std::string> replacementWord;  // the text written in its place
    std::optional<float> replacementScore;       // the term's boosted score
    bool shouldReplace = false;
    std::string reason;                          // which scores were compared, with their values
    bool operator==(const RescoringResult&) const = default;
  };

  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;  // in the order applied
    bool wasModified = false;                   // replacements is not empty
    bool operator==(const RescoreOutput&) const = default;
  };

  struct WordTiming {
    std::string word;
    double startTime = 0;  // seconds: start of the word's first token
    double endTime = 0;    // end of its last token
    bool operator==(const WordTiming&) const = default;
  };

  // ---- records the rescoring steps pass between them ------------------------------------------

  struct CTCMatchCandidate {
    std::string originalPhrase;              // the span's transcribed words joined by single spaces
    std::string vocabTerm;                   // the term's text
    std::vector<std::int64_t> vocabTokens;   // ctcTokenIds, else tokenIds
    float similarity = 0;
    std::int64_t spanLength = 0;             // words covered
    std::vector<std::int64_t> spanIndices;   // ascending, contiguous
    double spanStartTime = 0;
    double spanEndTime = 0;
  };

  struct CTCMatchResult {
    bool shouldReplace = false;
    float originalScore = 0;      // negative infinity when no comparison was made
    float boostedVocabScore = 0;  // term score + adaptive cbw (the bare term score without a comparison)
    std::string replacement;
    std::string reason;
  };

  struct PendingReplacement {
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity = 0;
  };

  struct NormalizedForm {
    std::string normalized;     // one written form of a term, normalised for comparison
    std::int64_t wordCount = 0; // its space-separated words
    bool operator==(const NormalizedForm&) const = default;
    auto operator<=>(const NormalizedForm&) const = default;
  };

  // The only way to make a rescorer: loads the CTC tokenizer from `ctcModelDirectory` (the
  // default CTC model folder when absent); its errors are thrown unchanged. A config whose
  // referenceTokenCount is not positive is refused first with std::invalid_argument: the
  // adaptive weight divides by it.
  static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                   const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

  // The corrected transcript (see the class comment). Without words or frames the output holds
  // `transcript` untouched; otherwise its text is the words rejoined with single spaces.
  // `frameDuration` is seconds per row of `logProbs`; `marginSeconds` widens each span's window
  // on both sides.
  RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                const CtcLogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
                                float minSimilarity) const;

  // Words from token timings: a token starting with "\u2581" or a space starts a word; empty,
  // "<blank>" and "<pad>" tokens are skipped.
  static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
  static bool isWordBoundary(std::string_view token);
  static std::string stripWordBoundaryPrefix(std::string_view token);

  // ---- judging one try ----------------------------------------------------------------------

  // The term's and the transcribed phrase's constrained CTC scores over the span's frames plus
  // the margin; the term wins when its boosted score is strictly greater. A frame duration that
  // is not positive and finite, or span times that do not give frame indices in range, make a
  // try that does not replace (reason "Invalid time window").
  CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbs& logProbs, double frameDuration,
                                  float cbw, double marginSeconds) const;
  // (skip, threshold): a lone stopword is never tried; a span holding one needs 0.85.
  static std::pair<bool, float> checkStopwordRules(const std::string& normalizedWord, std::int64_t spanLength,
                                                   const std::vector<std::string>& spanWords,
                                                   const std::string& vocabTerm, float currentSimilarity);
  // The same rule on what is already known of the words: whether the first is a stopword and
  // whether any word of the span is one.
  static std::pair<bool, float> stopwordRule(bool firstIsStopword, std::int64_t spanLength, bool spanHoldsStopword,
                                             float currentSimilarity);
  // A word of at most 4 characters under three quarters of the term's length needs 0.8.
  static float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                     float currentSimilarity, float minSimilarity);
  // The same rule on character counts already made: the rescoring pass counts each word and
  // term once, not once per pair.
  static float lengthRatioThreshold(std::int64_t wordLength, std::int64_t termLength, float minSimilarity);
  // Spans of two or more words need at least 0.55.
  static float requiredSimilarity(float minSimilarity, std::int64_t spanLength);
  // `replacement` with its first character upper-cased when `original` starts upper-case and
  // `replacement` lower-case.
  static std::string preserveCapitalization(const std::string& original, const std::string& replacement);
  // Normalised texts and aliases of every term.
  std::set<std::string> buildVocabularyNormalizedSet() const;
  // The term's text, the aliases of every entry with the same lower-cased text, then its own
  // aliases: normalised, without empties and repeats.
  std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
  // Lower-cased; letters, marks, digits, "'" and "-" kept; runs of space, tab and line feed
  // become one space; everything else dropped; trimmed.
  static std::string normalizeForSimilarity(std::string_view text);
  // 1 - edit distance / longer length, over user-perceived characters of the lower-cased texts.
  static float stringSimilarity(std::string_view a, std::string_view b);
  static const std::unordered_set<std::string>& stopwords();

  const CtcKeywordSpotter& spotter() const noexcept { return spotter_; }
  const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
  const std::shared_ptr<CtcTokenizer>& ctcTokenizer() const noexcept { return ctcTokenizer_; }
  const Config& config() const noexcept { return config_; }

 private:
  VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                     std::shared_ptr<CtcTokenizer> tokenizer, Config config);

  RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                     const std::vector<TokenTiming>& tokenTimings,
                                                     const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                     double marginSeconds, float minSimilarity) const;

  CtcKeywordSpotter spotter_;
  CustomVocabularyContext vocabulary_;
  std::shared_ptr<CtcTokenizer> ctcTokenizer_;
  Config config_;
};

}  // namespace tessaro
