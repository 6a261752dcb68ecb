#pragma once

#include <map>
#include <memory>
#include <string>

#include "Platform/ML/MLFeatureProvider.hpp"

namespace tessaro {

// Hands arrays to a model without copying: a fixed dictionary of feature values.
class ZeroCopyFeatureProvider : public platform::ml::MLFeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(std::map<std::string, platform::ml::MLFeatureValue> features);

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::MLFeatureValue> featureValue(const std::string& name) const override;

  // Feeds one model's output to the next: a provider holding `source`'s `outputName` value
  // under `inputName`, or null when the source has no such feature.
  static std::shared_ptr<ZeroCopyFeatureProvider> chain(const platform::ml::MLFeatureProvider& source,
                                                        const std::string& outputName, const std::string& inputName);

 private:
  std::map<std::string, platform::ml::MLFeatureValue> features_;
};

}  // namespace tessaro
