/*
 * Picks the rescoring thresholds by vocabulary size and relaxes the detection floor for long
 * keywords.
 */
#include "Tessaro/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

#include <algorithm>

namespace tessaro::ContextBiasingConstants {

VocabSizeConfig rescorerConfig(std::int64_t vocabSize) {
  if (vocabSize <= largeVocabThreshold) return {minSimilarityFloor, defaultCbw};
  return {0.6f, 2.5f};
}

float minimumSpotterScore(std::optional<float> givenMinimum, std::int64_t tokenCount) {
  if (!givenMinimum) return defaultMinSpotterScore;
  // Five tokens are two beyond the baseline, so a given -12 becomes -14; short keywords keep it
  // unchanged.
  const std::int64_t extraTokens = std::max<std::int64_t>(0, tokenCount - baselineTokenCountForThreshold);
  return *givenMinimum - static_cast<float>(extraTokens) * thresholdRelaxationPerToken;
}

}  // namespace tessaro::ContextBiasingConstants
