/*
 * Presents a fixed map of named values as model input, and can build a one-entry map that passes
 * one provider's output on under another name. Lookup and chaining both report a missing feature
 * through their return value, without throwing.
 */
#include "Tessaro/ASR/ZeroCopyFeatureProvider.hpp"

namespace tessaro {

using platform::ml::MLFeatureValue;

ZeroCopyFeatureProvider::ZeroCopyFeatureProvider(std::map<std::string, MLFeatureValue> features)
    : features_(std::move(features)) {}

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& entry : features_) names.insert(entry.first);
  return names;
}

std::optional<MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
  auto found = features_.find(name);
  if (found == features_.end()) return std::nullopt;
  return found->second;
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const platform::ml::MLFeatureProvider& source,
                                                                        const std::string& outputName,
                                                                        const std::string& inputName) {
  auto value = source.featureValue(outputName);
  // The caller must check for null before using the result, since no empty provider is made.
  if (!value) return nullptr;
  return std::make_shared<ZeroCopyFeatureProvider>(std::map<std::string, MLFeatureValue>{{inputName, *value}});
}

}  // namespace tessaro
