#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"

namespace tessaro {

// The diarizers' zero-copy feature provider: a fixed dictionary of feature values.
class ZeroCopyDiarizerFeatureProvider : public platform::ml::MLFeatureProvider {
 public:
  explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, platform::ml::MLFeatureValue> features);

  std::set<std::string> featureNames() const final;
  std::optional<platform::ml::MLFeatureValue> featureValue(const std::string& name) const final;

  // Null when `source` lacks `outputName`; otherwise `additionalFeatures` plus the source's
  // value under `inputName` (replacing an additional feature of that name).
  static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(
      const platform::ml::MLFeatureProvider& source, const std::string& outputName, const std::string& inputName,
      std::map<std::string, platform::ml::MLFeatureValue> additionalFeatures = {});
  // One provider per (waveform, mask) pair, paired by position up to the shorter list, each
  // with exactly the features "waveform" and "mask".
  static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
      const std::vector<std::shared_ptr<platform::ml::MLMultiArray>>& waveforms,
      const std::vector<std::shared_ptr<platform::ml::MLMultiArray>>& masks);

 private:
  std::map<std::string, platform::ml::MLFeatureValue> features_;
};

}  // namespace tessaro
