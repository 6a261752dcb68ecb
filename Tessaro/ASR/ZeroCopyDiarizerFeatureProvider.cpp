/*
 * Wraps a map of named feature values so that it can serve as model input. Lookups read the map
 * filled at construction, and the two factories build such maps, one from another provider's
 * output and one from parallel lists of waveforms and masks.
 */
#include "Tessaro/ASR/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace tessaro {

using platform::ml::MLFeatureValue;

ZeroCopyDiarizerFeatureProvider::ZeroCopyDiarizerFeatureProvider(std::map<std::string, MLFeatureValue> features)
    : features_(std::move(features)) {}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& entry : features_) names.insert(entry.first);
  return names;
}

std::optional<MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
  auto found = features_.find(name);
  // An unknown name yields no value instead of an error; chaining relies on the same answer from
  // its source.
  if (found == features_.end()) return std::nullopt;
  return found->second;
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const platform::ml::MLFeatureProvider& source, const std::string& outputName, const std::string& inputName,
    std::map<std::string, MLFeatureValue> additionalFeatures) {
  auto value = source.featureValue(outputName);
  if (!value) return nullptr;
  // The map is this call's own parameter, so adding to it and moving it away leaves a caller's
  // copied argument unchanged.
  additionalFeatures.insert_or_assign(inputName, *value);
  return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<platform::ml::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<platform::ml::MLMultiArray>>& masks) {
  std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
  // With three waveforms and two masks this is 2, so the third waveform gets no provider.
  const std::size_t pairs = std::min(waveforms.size(), masks.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"waveform", MLFeatureValue(waveforms[i])}, {"mask", MLFeatureValue(masks[i])}}));
  }
  return providers;
}

}  // namespace tessaro
