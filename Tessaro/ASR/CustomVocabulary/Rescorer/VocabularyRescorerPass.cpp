#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "Platform/Text/Graphemes.hpp"
#include "Tessaro/ASR/CustomVocabulary/Rescorer/CharacterCodes.hpp"
#include "Tessaro/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

// The rescoring pass: which words and word spans are tried against which terms, and how the
// accepted tries are applied without overlaps.
namespace tessaro {

namespace {

using Codes = CharacterCodes::Codes;

constexpr std::int64_t longestSpan = 4;
constexpr float nextWordFormMatch = 0.9f;             // a following word this close to a form is never merged
constexpr std::int64_t twoWordExtensionLength = 3;    // term text longer than this may join two words
constexpr std::int64_t threeWordExtensionLength = 7;  // ... and three

struct ModifiedWord {
  std::string word;
  double startTime = 0;
  double endTime = 0;
};

// The working state of one call: the words as they are being rewritten, the indices already
// replaced and the replacements made.
struct WorkingState {
  std::vector<ModifiedWord> modifiedWords;
  std::set<std::int64_t> replacedIndices;
  std::vector<VocabularyRescorer::RescoringResult> replacements;
};

// One transcript word (or span), normalised, split into character codes, counted and looked up
// once per call, whatever the number of terms.
struct PreparedWord {
  std::string normalized;
  Codes codes;
  std::int64_t characters = 0;  // user-perceived characters of `normalized`
  bool inVocabulary = false;    // `normalized` is a form of some term
  bool stopword = false;
};

// One written form of a term, prepared as the fixed side of its comparisons with every word.
struct PreparedForm {
  const VocabularyRescorer::NormalizedForm* form;
  CharacterCodes::Pattern pattern;
};

std::string joinWords(const std::vector<VocabularyRescorer::WordTiming>& words, std::size_t first, std::size_t count) {
  std::string phrase;
  for (std::size_t i = first; i < first + count; ++i) phrase += (i == first ? "" : " ") + words[i].word;
  return phrase;
}

// The similarity of `codes` and a form when it could exceed `floor`, else `floor`: a form whose
// length alone keeps it at or below `floor` is not compared.
float similarityAbove(CharacterCodes& characters, const Codes& codes, const PreparedForm& form, float floor) {
  if (CharacterCodes::similarityBound(codes.size(), form.pattern.codes().size()) <= floor) return floor;
  return std::max(floor, characters.similarity(codes, form.pattern));
}

// The largest similarity of `codes` with any of `forms`, and at least 0.
float bestSimilarity(CharacterCodes& characters, const Codes& codes, const std::vector<PreparedForm>& forms) {
  float best = 0;
  for (const PreparedForm& form : forms) best = similarityAbove(characters, codes, form, best);
  return best;
}

bool matchesAnyForm(CharacterCodes& characters, const Codes& codes, const std::vector<PreparedForm>& forms) {
  return std::any_of(forms.begin(), forms.end(), [&](const PreparedForm& form) {
    return CharacterCodes::similarityBound(codes.size(), form.pattern.codes().size()) >= nextWordFormMatch &&
           characters.similarity(codes, form.pattern) >= nextWordFormMatch;
  });
}

void applyReplacement(const VocabularyRescorer::CTCMatchResult& result, const VocabularyRescorer::CTCMatchCandidate& candidate,
                      WorkingState& state) {
  if (candidate.spanIndices.empty()) return;
  for (std::size_t i = 0; i < candidate.spanIndices.size(); ++i) {
    const auto index = static_cast<std::size_t>(candidate.spanIndices[i]);
    state.modifiedWords[index].word = i == 0 ? result.replacement : std::string();
    state.replacedIndices.insert(candidate.spanIndices[i]);
  }
  state.replacements.push_back({candidate.originalPhrase, result.originalScore, result.replacement,
                                result.boostedVocabScore, true, result.reason});
}

VocabularyRescorer::RescoreOutput finalizeReplacements(std::vector<VocabularyRescorer::PendingReplacement> pending,
                                                      WorkingState& state) {
  // Shorter spans first, then the closer match; ties keep the order of collection.
  std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
    if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
    return a.similarity > b.similarity;
  });
  for (const auto& entry : pending) {
    const auto& indices = entry.candidate.spanIndices;
    if (std::any_of(indices.begin(), indices.end(), [&](std::int64_t i) { return state.replacedIndices.contains(i); })) {
      continue;
    }
    applyReplacement(entry.result, entry.candidate, state);
  }
  VocabularyRescorer::RescoreOutput output;
  for (const ModifiedWord& word : state.modifiedWords) {
    if (word.word.empty()) continue;
    output.text += (output.text.empty() ? "" : " ") + word.word;
  }
  output.wasModified = !state.replacements.empty();
  output.replacements = std::move(state.replacements);
  return output;
}

}  // namespace

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const CtcLogProbs& logProbs, double frameDuration,
                                                                      float cbw, double marginSeconds,
                                                                      float minSimilarity) const {
  return rescoreWithConstrainedCTCTermCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds,
                                              minSimilarity);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  const std::vector<WordTiming> words = buildWordTimings(tokenTimings);
  if (words.empty() || logProbs.empty()) return {transcript, {}, false};

  WorkingState state;
  for (const WordTiming& word : words) state.modifiedWords.push_back({word.word, word.startTime, word.endTime});
  const std::set<std::string> vocabularySet = buildVocabularyNormalizedSet();
  std::vector<PendingReplacement> pending;

  // Every word and span is normalised and split once, whatever the number of terms.
  CharacterCodes characters;
  std::vector<PreparedWord> prepared;
  const auto prepare = [&](std::string normalized) {
    Codes codes = characters.codes(normalized);
    const auto count = static_cast<std::int64_t>(platform::text::graphemeCount(normalized));
    const bool inVocabulary = vocabularySet.contains(normalized);
    const bool stopword = stopwords().contains(normalized);
    return PreparedWord{std::move(normalized), std::move(codes), count, inVocabulary, stopword};
  };
  for (const WordTiming& word : words) prepared.push_back(prepare(normalizeForSimilarity(word.word)));
  std::map<std::pair<std::size_t, std::size_t>, PreparedWord> spans;  // (start, length), made on first use
  const auto preparedSpan = [&](std::size_t start, std::size_t length) -> const PreparedWord& {
    auto [entry, made] = spans.try_emplace({start, length});
    if (made) entry->second = prepare(normalizeForSimilarity(joinWords(words, start, length)));
    return entry->second;
  };
  // Per term, whether word j is close to one of its one-word forms (unknown until asked): a
  // word is asked about as the next word of two starting words, and answered once.
  std::vector<std::int8_t> nearForm;
  Codes joined;  // a word and its next ones, for the extension tries; reused
  const auto isOtherTerm = [&](const PreparedWord& word, const std::set<std::string>& formSet) {
    return word.inVocabulary && !formSet.contains(word.normalized);
  };

  for (const CustomVocabularyTerm& term : vocabulary_.terms) {
    const std::int64_t termLength = static_cast<std::int64_t>(platform::text::graphemeCount(term.text));
    if (termLength < vocabulary_.minTermLength) continue;
    const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!tokens || tokens->empty()) continue;
    const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
    if (forms.empty()) continue;
    const std::string normalizedTerm = normalizeForSimilarity(term.text);
    std::set<std::string> formSet;
    std::vector<PreparedForm> multiWordForms, oneWordForms;
    for (const NormalizedForm& form : forms) {
      formSet.insert(form.normalized);
      if (form.wordCount >= 2) multiWordForms.push_back({&form, CharacterCodes::Pattern(characters.codes(form.normalized))});
      if (form.wordCount == 1) oneWordForms.push_back({&form, CharacterCodes::Pattern(characters.codes(form.normalized))});
    }

    const auto tryCandidate = [&](std::string phrase, float similarity, std::size_t first, std::size_t length) {
      CTCMatchCandidate candidate{std::move(phrase), term.text, *tokens, similarity, static_cast<std::int64_t>(length),
                                  {}, words[first].startTime, words[first + length - 1].endTime};
      for (std::size_t i = first; i < first + length; ++i) candidate.spanIndices.push_back(static_cast<std::int64_t>(i));
      CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
      if (result.shouldReplace) pending.push_back({std::move(candidate), std::move(result), similarity});
    };

    if (!multiWordForms.empty()) {
      std::int64_t fewest = multiWordForms.front().form->wordCount, most = fewest;
      for (const PreparedForm& form : multiWordForms) {
        fewest = std::min(fewest, form.form->wordCount);
        most = std::max(most, form.form->wordCount);
      }
      const std::int64_t low = std::max<std::int64_t>(2, fewest);
      const std::int64_t high = std::min(most + 1, longestSpan);
      if (low > high) continue;  // only forms of five or more words: the term is not searched at all
      for (std::int64_t length = low; length <= high; ++length) {
        const auto span = static_cast<std::size_t>(length);
        if (words.size() < span) break;
        for (std::size_t start = 0; start + span <= words.size(); ++start) {
          const PreparedWord& phrase = preparedSpan(start, span);
          if (phrase.normalized.empty()) continue;
          const float best = bestSimilarity(characters, phrase.codes, multiWordForms);
          if (phrase.normalized == normalizedTerm || isOtherTerm(phrase, formSet)) continue;
          if (best < requiredSimilarity(minSimilarity, length)) continue;
          tryCandidate(joinWords(words, start, span), best, start, span);
        }
      }
    }

    if (oneWordForms.empty()) continue;
    nearForm.assign(words.size(), -1);
    const auto nearOneWordForm = [&](std::size_t j) {
      if (nearForm[j] < 0) nearForm[j] = matchesAnyForm(characters, prepared[j].codes, oneWordForms) ? 1 : 0;
      return nearForm[j] == 1;
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
      const PreparedWord& word = prepared[i];
      if (word.normalized.empty() || word.normalized == normalizedTerm || isOtherTerm(word, formSet)) continue;
      float best = bestSimilarity(characters, word.codes, oneWordForms);
      std::size_t span = 1;
      const PreparedWord* next1 = i + 1 < words.size() ? &prepared[i + 1] : nullptr;
      const PreparedWord* next2 = i + 2 < words.size() ? &prepared[i + 2] : nullptr;
      const auto extend = [&](const Codes& joined, std::size_t length) {
        for (const PreparedForm& form : oneWordForms) {
          const float similarity = similarityAbove(characters, joined, form, best);
          if (similarity > best) best = similarity, span = length;
        }
      };
      const bool next1Usable = next1 && !next1->normalized.empty();
      if (next1Usable && termLength > twoWordExtensionLength && !nearOneWordForm(i + 1)) {
        joined.assign(word.codes.begin(), word.codes.end());
        joined.insert(joined.end(), next1->codes.begin(), next1->codes.end());
        extend(joined, 2);
      }
      if (next1Usable && next2 && !next2->normalized.empty() && termLength > threeWordExtensionLength &&
          !nearOneWordForm(i + 1) && !nearOneWordForm(i + 2)) {
        joined.assign(word.codes.begin(), word.codes.end());
        joined.insert(joined.end(), next1->codes.begin(), next1->codes.end());
        joined.insert(joined.end(), next2->codes.begin(), next2->codes.end());
        extend(joined, 3);
      }

      bool spanHoldsStopword = false;
      float threshold = 0;
      if (span == 1) {
        threshold = lengthRatioThreshold(word.characters, termLength, minSimilarity);
      } else {
        threshold = requiredSimilarity(minSimilarity, static_cast<std::int64_t>(span));
        for (std::size_t j = i; j < i + span; ++j) spanHoldsStopword = spanHoldsStopword || prepared[j].stopword;
      }
      const auto [skip, adjusted] =
          stopwordRule(word.stopword, static_cast<std::int64_t>(span), spanHoldsStopword, threshold);
      if (skip || best < adjusted) continue;
      tryCandidate(span == 1 ? words[i].word : joinWords(words, i, span), best, i, span);
    }
  }
  return finalizeReplacements(std::move(pending), state);
}

}  // namespace tessaro
