// Vocabulary boosting of StreamingAsrManager: configuring it and rescoring a confirmed window.
#include <exception>

#include "Platform/Runtime/Error.hpp"
#include "Tessaro/ASR/Streaming/StreamingAsrManager.hpp"

namespace tessaro {

// All the model work happens before the state lock is taken, so readers of the texts and the
// running task wait at most for a pointer swap.
void StreamingAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                      const CtcModels& ctcModels,
                                                      const std::optional<VocabularyRescorer::Config>& config) {
  const auto termCount = static_cast<std::int64_t>(vocabulary.terms.size());
  // The blank is the column after the CTC vocabulary's pieces.
  CtcKeywordSpotter spotter(ctcModels, static_cast<std::int64_t>(ctcModels.vocabulary.size()));
  // Made before anything changes, so a spotter never runs with another model's rescorer.
  VocabularyRescorer rescorer =
      VocabularyRescorer::create(spotter, vocabulary, config.value_or(VocabularyRescorer::Config::default_()),
                                 CtcModels::defaultCacheDirectory(ctcModels.variant));
  // The spotter is moved only here, once the rescorer has been created from it.
  auto boosting = std::make_shared<const VocabularyBoosting>(VocabularyBoosting{
      vocabulary, std::move(spotter), std::move(rescorer), ContextBiasingConstants::rescorerConfig(termCount)});
  {
    std::lock_guard state(stateMutex_);
    boosting_ = std::move(boosting);
  }
  // The comparison is strict: a vocabulary of exactly largeVocabThreshold terms is logged as not
  // large.
  logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms (isLargeVocab: " +
               (termCount > ContextBiasingConstants::largeVocabThreshold ? "true" : "false") + ")");
}

bool StreamingAsrManager::vocabBoostingEnabled() const {
  std::lock_guard state(stateMutex_);
  return boosting_ != nullptr;
}

std::optional<ContextBiasingConstants::VocabSizeConfig> StreamingAsrManager::vocabSizeConfig() const {
  std::lock_guard state(stateMutex_);
  if (!boosting_) return std::nullopt;
  // Copied out, so the caller's value stays valid when a later configuration replaces the set.
  return boosting_->vocabSizeConfig;
}

// Runs the CTC model over the window's samples and lets the rescorer weigh the text against the
// resulting frames. Returning none tells the caller to keep its text.
std::optional<VocabularyRescorer::RescoreOutput> StreamingAsrManager::applyVocabularyRescoring(
    const VocabularyBoosting& boosting, const std::string& text, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<float>& windowSamples) const {
  // Checked first, so a window without token timings does not cost a CTC run.
  if (tokenTimings.empty()) return std::nullopt;
  // Only the frames are used: the per-term detections are not searched for.
  CtcKeywordSpotter::CtcLogProbResult spotting;
  // Covers the CTC run only: its failure costs the window its rescoring and nothing more. An
  // exception from ctcTokenRescore() below is passed to the caller.
  try {
    spotting = boosting.ctcSpotter.computeLogProbs(windowSamples);
  } catch (...) {
    logger_.warning("Vocabulary rescoring failed: " + platform::describeException(std::current_exception()));
    return std::nullopt;
  }
  if (spotting.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return std::nullopt;
  }
  // Weight and similarity threshold come from the same set as the spotter and rescorer, so a
  // reconfiguration during the CTC run cannot mix two vocabularies.
  const auto& sizeConfig = boosting.vocabSizeConfig;
  auto output = boosting.vocabularyRescorer.ctcTokenRescore(text, tokenTimings, spotting.logProbs,
                                                            spotting.frameDuration, sizeConfig.cbw,
                                                            ContextBiasingConstants::defaultMarginSeconds,
                                                            sizeConfig.minSimilarity);
  // An unmodified result counts as none, so a returned output means the rescorer reported a
  // change.
  if (!output.wasModified) return std::nullopt;
  logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
               " replacement(s) in streaming chunk");
  for (const auto& replacement : output.replacements) {
    // The list may hold candidates that were not accepted; these are left out of the log.
    if (!replacement.shouldReplace) continue;
    // replacementWord is optional, and a missing one is logged as empty quotes.
    logger_.debug("  '" + replacement.originalWord + "' \u2192 '" + replacement.replacementWord.value_or("") + "'");
  }
  return output;
}

}  // namespace tessaro
