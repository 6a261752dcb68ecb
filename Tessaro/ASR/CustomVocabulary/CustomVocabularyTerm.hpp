#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaro {

// One vocabulary term: the form it takes in a corrected transcript, with its weight, the other
// forms that stand for it and its token ids. A plain value; copies share nothing.
struct CustomVocabularyTerm {
  using Json = nlohmann::ordered_json;

  std::string text;
  std::optional<float> weight;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::vector<std::int64_t>> tokenIds;
  // Ids under the CTC model's tokenizer; the keyword spotter prefers them to tokenIds.
  std::optional<std::vector<std::int64_t>> ctcTokenIds;
  // `text` fully lower-cased without a locale; computed, never read from or written to JSON.
  std::string textLowercased;

  explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                std::optional<std::vector<std::string>> aliases = std::nullopt,
                                std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
                                std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt);

  bool operator==(const CustomVocabularyTerm&) const = default;

  // The term object: "text", then each optional key only when it has a value.
  Json toJson() const;
  // Strict decoding (see VocabularyJson.hpp); `path` names the object in errors ("terms[2]").
  static CustomVocabularyTerm fromJson(const Json& json, std::string_view path = "");
};

}  // namespace tessaro
