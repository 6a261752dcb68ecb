/*
 * Answers feature lookups from a map filled at construction, either taken over whole or built by
 * wrapping each array.
 */
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"

namespace platform::ml {

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
    : dictionary_(std::move(dictionary)) {}

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(
    const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays) {
  // The wrapping constructor throws on a null array, so one bad entry abandons the whole provider.
  for (const auto& [name, array] : arrays) dictionary_.emplace(name, MLFeatureValue(array));
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& entry : dictionary_) names.insert(entry.first);
  return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
  auto found = dictionary_.find(name);
  // An absent name gives an empty optional, distinct from a stored value of type invalid.
  if (found == dictionary_.end()) return std::nullopt;
  return found->second;
}

}  // namespace platform::ml
