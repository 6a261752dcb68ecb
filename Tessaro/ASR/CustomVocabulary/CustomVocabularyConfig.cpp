/*
 * Converts the vocabulary document to and from JSON, leaving each entry of "terms" to
 * CustomVocabularyTerm. Optional fields pass through as present or absent in both directions: no
 * default is filled in here, which CustomVocabularyContext::decode does later.
 */
#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyConfig.hpp"

#include "Tessaro/ASR/CustomVocabulary/VocabularyJson.hpp"
#include "Tessaro/Shared/KeyedCoding.hpp"

namespace tessaro {

namespace {

// Matched by position with the pointer array in fromJson, so both must keep the same order and
// length.
constexpr const char* floatKeys[] = {"alpha", "minCtcScore", "minSimilarity", "minCombinedConfidence"};

}  // namespace

CustomVocabularyConfig::Json CustomVocabularyConfig::toJson() const {
  Json json = Json::object();
  if (alpha) json["alpha"] = KeyedCoding::encodeFloat(*alpha, "alpha");
  Json encodedTerms = Json::array();
  for (const auto& term : terms) encodedTerms.push_back(term.toJson());
  // Written even when the list is empty, because fromJson insists on the key.
  json["terms"] = std::move(encodedTerms);
  const std::pair<const char*, std::optional<float>> thresholds[] = {
      {"minCtcScore", minCtcScore}, {"minSimilarity", minSimilarity}, {"minCombinedConfidence", minCombinedConfidence}};
  for (const auto& [key, value] : thresholds) {
    if (value) json[key] = KeyedCoding::encodeFloat(*value, key);
  }
  if (minTermLength) json["minTermLength"] = *minTermLength;
  return json;
}

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const Json& json) {
  using namespace VocabularyJson;
  CustomVocabularyConfig config;
  const Json& terms = requiredMember(json, "terms", "");
  if (!terms.is_array()) throw Json::type_error::create(302, "\"terms\" must be an array, but is " + std::string(terms.type_name()), &terms);
  config.terms.reserve(terms.size());
  for (std::size_t index = 0; index < terms.size(); ++index) {
    // The index goes into the path, so an error in the third entry names "terms[2]".
    config.terms.push_back(CustomVocabularyTerm::fromJson(terms[index], "terms[" + std::to_string(index) + "]"));
  }
  std::optional<float>* floats[] = {&config.alpha, &config.minCtcScore, &config.minSimilarity, &config.minCombinedConfidence};
  // Index 1, for example, reads "minCtcScore" into config.minCtcScore.
  for (std::size_t index = 0; index < std::size(floatKeys); ++index) *floats[index] = optionalFloat(json, floatKeys[index], "");
  config.minTermLength = optionalInt64(json, "minTermLength", "");
  return config;
}

}  // namespace tessaro
