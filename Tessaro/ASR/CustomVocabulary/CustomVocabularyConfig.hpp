#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyTerm.hpp"

namespace tessaro {

// The JSON vocabulary document: the terms and the thresholds the file sets. Keys are
// case-sensitive, unknown keys are ignored, null counts as absent.
struct CustomVocabularyConfig {
  using Json = CustomVocabularyTerm::Json;

  std::optional<float> alpha;
  std::vector<CustomVocabularyTerm> terms;
  std::optional<float> minCtcScore;
  std::optional<float> minSimilarity;
  std::optional<float> minCombinedConfidence;
  std::optional<std::int64_t> minTermLength;

  bool operator==(const CustomVocabularyConfig&) const = default;

  Json toJson() const;
  // Strict decoding (VocabularyJson.hpp): "terms" and each term's "text" are required.
  static CustomVocabularyConfig fromJson(const Json& json);
};

}  // namespace tessaro
