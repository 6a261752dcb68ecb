#include <exception>

#include "Tessaro/ASR/AsrManager.hpp"
#include "Tessaro/ASR/CustomVocabulary/Rescorer/RescoredResult.hpp"

// Vocabulary boosting in the recognition manager: switching it on and off, and the rescoring
// step every window-pipeline result passes through while it is on.
namespace tessaro {

void AsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                             const std::optional<VocabularyRescorer::Config>& config) {
  const auto termCount = static_cast<std::int64_t>(vocabulary.terms.size());
  CtcKeywordSpotter spotter(ctcModels, static_cast<std::int64_t>(ctcModels.vocabulary.size()));
  // Made before anything changes: its token ids must be the columns of this spotter's model.
  VocabularyRescorer rescorer = VocabularyRescorer::create(spotter, vocabulary, config.value_or(VocabularyRescorer::Config::default_()),
                                                           CtcModels::defaultCacheDirectory(ctcModels.variant));
  customVocabulary_ = vocabulary;
  ctcSpotter_ = std::move(spotter);
  vocabSizeConfig_ = ContextBiasingConstants::rescorerConfig(termCount);
  vocabularyRescorer_ = std::move(rescorer);
  logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms (isLargeVocab: " +
               (termCount > ContextBiasingConstants::largeVocabThreshold ? "true" : "false") + ")");
}

void AsrManager::disableVocabularyBoosting() {
  customVocabulary_.reset();
  ctcSpotter_.reset();
  vocabularyRescorer_.reset();
  vocabSizeConfig_.reset();
  logger_.info("Vocabulary boosting disabled");
}

ASRResult AsrManager::applyVocabularyRescoring(const ASRResult& result, std::span<const float> audioSamples) const {
  if (!ctcSpotter_ || !vocabularyRescorer_ || !customVocabulary_ || !result.tokenTimings ||
      result.tokenTimings->empty()) {
    return result;
  }
  // Only the matrix is used here, so the per-term detections are not searched for.
  CtcKeywordSpotter::CtcLogProbResult spotting;
  try {
    spotting = ctcSpotter_->computeLogProbs(audioSamples);
  } catch (const std::exception& error) {
    logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
    return result;
  }
  if (spotting.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return result;
  }
  const auto sizeConfig = vocabSizeConfig_.value_or(ContextBiasingConstants::VocabSizeConfig{0.5f, 3.0f});
  const VocabularyRescorer::RescoreOutput output = vocabularyRescorer_->ctcTokenRescore(
      result.text, *result.tokenTimings, spotting.logProbs, spotting.frameDuration, sizeConfig.cbw,
      ContextBiasingConstants::defaultMarginSeconds, sizeConfig.minSimilarity);
  if (!output.wasModified) return result;

  ASRResult rescored = withRescoreOutput(result, output);
  const std::size_t applied = rescored.ctcAppliedTerms ? rescored.ctcAppliedTerms->size() : 0;
  logger_.info("Vocabulary rescoring applied " + std::to_string(applied) + " replacement(s)");
  return rescored;
}

}  // namespace tessaro
