#pragma once

#include <map>
#include <memory>
#include <string>

#include "Platform/ML/MLFeatureProvider.hpp"

namespace platform::ml {

// A feature provider over a fixed dictionary of values.
class MLDictionaryFeatureProvider : public MLFeatureProvider {
 public:
  explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary);
  // Convenience: every value a multi-array. Throws NSError when one is null.
  explicit MLDictionaryFeatureProvider(const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays);

  std::set<std::string> featureNames() const override;
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
  const std::map<std::string, MLFeatureValue>& dictionary() const noexcept { return dictionary_; }

 private:
  std::map<std::string, MLFeatureValue> dictionary_;
};

}  // namespace platform::ml
