/*
 * Sorts the replacements into two lists in one pass: each replacement word counts as detected, and
 * those with shouldReplace set also as applied.
 */
#include "Tessaro/ASR/CustomVocabulary/Rescorer/RescoredResult.hpp"

namespace tessaro {

ASRResult withRescoreOutput(const ASRResult& result, const VocabularyRescorer::RescoreOutput& output) {
  std::vector<std::string> detected, applied;
  for (const auto& replacement : output.replacements) {
    // Without a word there is nothing to list, whatever shouldReplace says.
    if (!replacement.replacementWord) continue;
    detected.push_back(*replacement.replacementWord);
    if (replacement.shouldReplace) applied.push_back(*replacement.replacementWord);
  }
  using Terms = std::optional<std::vector<std::string>>;
  return result.withRescoring(output.text, detected.empty() ? Terms() : Terms(std::move(detected)),
                              applied.empty() ? Terms() : Terms(std::move(applied)));
}

}  // namespace tessaro
