/*
 * Creates the rescorer, scales the boost weight for long terms and joins token timings into timed
 * words. create() checks the config before it loads the tokenizer, and adaptiveCbw depends on that
 * check. buildWordTimings uses isWordBoundary to see where a word begins and
 * stripWordBoundaryPrefix to remove the mark, so the two must know the same prefixes.
 */
#include "Tessaro/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Platform/Text/Unicode.hpp"

// The rescorer value, its creation and configuration, and the timed words it works on. The
// rescoring pass is in VocabularyRescorerPass.cpp, the judgement of one try and the text
// operations in VocabularyRescorerMatching.cpp.
namespace tessaro {

namespace {

constexpr std::string_view wordStartMarker = "\u2581";

// Spaces and tabs only: a line feed inside a word stays.
std::string trimSpacesAndTabs(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<CtcTokenizer> tokenizer, Config config)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(tokenizer)),
      config_(config) {}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
  if (config.referenceTokenCount <= 0) {
    throw std::invalid_argument("VocabularyRescorer config: referenceTokenCount " +
                                std::to_string(config.referenceTokenCount) +
                                " is not a positive token count (the adaptive boost weight divides by it)");
  }
  auto tokenizer = ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
  return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config);
}

// With a reference of 3 tokens, a base of 2 and a term of 6 tokens the ratio is 2, its log2 is 1
// and the weight 2 x 1.3 = 2.6. The early return keeps the factor from falling below 1 for short
// terms.
float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
  if (!useAdaptiveThresholds || tokenCount <= referenceTokenCount) return baseCbw;
  const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
  return baseCbw * (1.0f + 0.3f * std::log2(ratio));
}

bool VocabularyRescorer::isWordBoundary(std::string_view token) {
  return token.starts_with(wordStartMarker) || token.starts_with(' ');
}

std::string VocabularyRescorer::stripWordBoundaryPrefix(std::string_view token) {
  // The marker takes several bytes in UTF-8, so its size is cut and not one char.
  if (token.starts_with(wordStartMarker)) return std::string(token.substr(wordStartMarker.size()));
  if (token.starts_with(' ')) return std::string(token.substr(1));
  return std::string(token);
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
  std::vector<WordTiming> words;
  WordTiming current;
  // Leaves `current` as it is, so each call in the loop must be followed by a new `current`, or
  // the word would be added again.
  const auto finishCurrent = [&] {
    std::string word = trimSpacesAndTabs(current.word);
    if (!word.empty()) words.push_back({std::move(word), current.startTime, current.endTime});
  };
  for (const TokenTiming& timing : tokenTimings) {
    const std::string& token = timing.token;
    if (token.empty() || token == "<blank>" || token == "<pad>") continue;
    // An empty current.word lets an unmarked first token start a word. It also makes the token
    // after a lone marker start afresh, so the word takes that token's start time and not the
    // marker's.
    if (isWordBoundary(token) || current.word.empty()) {
      finishCurrent();
      current = {stripWordBoundaryPrefix(token), timing.startTime, timing.endTime};
    } else {
      current.word += token;
      current.endTime = timing.endTime;
    }
  }
  // The last word has no boundary after it to close it.
  finishCurrent();
  return words;
}

}  // namespace tessaro
