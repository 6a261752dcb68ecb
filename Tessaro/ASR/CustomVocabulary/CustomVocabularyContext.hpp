#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaro/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyTerm.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"

namespace tessaro {

struct CtcVocabulary;

// A loaded vocabulary: its terms in file order and the thresholds that travel with them. A plain
// value; the loaders share no state and may run concurrently from any thread.
struct CustomVocabularyContext {
  std::vector<CustomVocabularyTerm> terms;
  float alpha = ContextBiasingConstants::defaultAlpha;
  float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
  float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
  float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
  std::int64_t minTermLength = 3;

  bool operator==(const CustomVocabularyContext&) const = default;

  // Vocabulary files larger than this are refused before they are read.
  static constexpr std::uint64_t maxFileBytes = std::uint64_t{64} << 20;

  // A JSON vocabulary document. A read failure (std::system_error) and a decoding failure
  // (nlohmann's parse_error, out_of_range or type_error, naming the key path) pass through.
  // Terms are sanitised; one that ends up empty is dropped with a warning.
  static CustomVocabularyContext load(const std::filesystem::path& file);
  static CustomVocabularyContext decode(std::string_view bytes);

  // The simple format: one term per line, "term: alias, alias", "#" starts a comment line.
  // Every term gets weight 10; thresholds are the defaults. Text that is not UTF-8 fails with
  // std::system_error (EILSEQ). Logs nothing.
  static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
  static CustomVocabularyContext parseSimpleFormat(std::string_view text);

  // A simple-format file with every term's CTC token ids, and the CTC model set they belong to:
  // the variant is downloaded into its cache folder unless already there and loaded, and its
  // tokenizer encodes each term's text (no special tokens). A term that encodes to nothing is
  // dropped; kept terms have no tokenIds. Any failure of the models, the file or the tokenizer
  // is thrown; nothing is returned in part.
  static CtcVocabulary loadWithCtcTokens(const std::string& path, CtcModelVariant variant);
};

// What loadWithCtcTokens gives: the two belong together in vocabulary boosting.
struct CtcVocabulary {
  CustomVocabularyContext vocab;
  CtcModels models;
};

}  // namespace tessaro
