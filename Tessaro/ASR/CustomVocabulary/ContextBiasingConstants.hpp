#pragma once

#include <cstdint>
#include <optional>

// The tuning values of vocabulary boosting (context biasing), named in one place. The boost
// weight (cbw) is added to a vocabulary term's constrained CTC score before it is compared with
// the score of the transcript's own words.
namespace tessaro::ContextBiasingConstants {

// A keyword token with this id matches any frame at no cost in the word-spotting search.
inline constexpr std::int64_t wildcardTokenId = -1;
// Blank column of a CTC model when nothing better is known; the recognition manager takes its
// spotter's blank from the size of the model's vocabulary instead.
inline constexpr std::int64_t defaultBlankId = 1024;
// The spotter's detection floor when its caller gives none.
inline constexpr float defaultMinSpotterScore = -15.0f;
// Thresholds a loaded vocabulary gets when its file names none.
inline constexpr float defaultMinVocabCtcScore = -12.0f;
inline constexpr float defaultMinSimilarity = 0.52f;
inline constexpr float defaultMinCombinedConfidence = 0.54f;
inline constexpr float defaultAlpha = 0.5f;
// How the spotter turns raw CTC outputs into log-probabilities.
inline constexpr float ctcTemperature = 1.0f;
inline constexpr float blankBias = 0.0f;
// No similarity threshold goes below this (the small-vocabulary threshold too).
inline constexpr float minSimilarityFloor = 0.5f;
// A transcript word under this fraction of the term's length needs shortWordSimilarity.
inline constexpr float lengthRatioThreshold = 0.75f;
inline constexpr float shortWordSimilarity = 0.8f;
// A multi-word span holding a stopword needs this similarity.
inline constexpr float stopwordSpanSimilarity = 0.85f;
// Boost weight of a small vocabulary.
inline constexpr float defaultCbw = 3.0f;
// Seconds of audio around a word span when its constrained CTC score is computed.
inline constexpr double defaultMarginSeconds = 0.5;
// The largest term count that still counts as a small vocabulary.
inline constexpr std::int64_t largeVocabThreshold = 10;
// Keywords up to this many tokens keep the given detection floor; each further token lowers it
// by thresholdRelaxationPerToken, as longer keywords gather more negative log-probability.
inline constexpr std::int64_t baselineTokenCountForThreshold = 3;
inline constexpr float thresholdRelaxationPerToken = 1.0f;
// Above this many tokens the rescorer's default configuration grows the boost weight.
inline constexpr std::int64_t defaultReferenceTokenCount = 3;
inline constexpr bool defaultUseAdaptiveThresholds = true;
// Longest transcript word, in characters, the length-ratio rule applies to.
inline constexpr std::int64_t shortWordMaxLength = 4;
// Kept for hosts; no operation of the package reads them.
inline constexpr bool useBkTree = false;
inline constexpr std::int64_t bkTreeMaxDistance = 3;

// Similarity threshold and boost weight chosen by vocabulary size.
struct VocabSizeConfig {
  float minSimilarity = minSimilarityFloor;
  float cbw = defaultCbw;
  bool operator==(const VocabSizeConfig&) const = default;
};

// (0.5, 3.0) up to largeVocabThreshold terms (zero and negative counts included), else
// (0.6, 2.5): a large vocabulary asks for closer matches and boosts each term less.
VocabSizeConfig rescorerConfig(std::int64_t vocabSize);

// The spotter's detection floor for a keyword of `tokenCount` tokens: the given score lowered
// for every token beyond the baseline count, or defaultMinSpotterScore when none is given.
float minimumSpotterScore(std::optional<float> givenMinimum, std::int64_t tokenCount);

}  // namespace tessaro::ContextBiasingConstants
