#pragma once

#include <optional>
#include <set>
#include <string>

#include "Platform/ML/MLFeatureValue.hpp"

namespace platform::ml {

// A set of named feature values handed to or returned by a model.
class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  // The value stored under `name`, or no value when absent.
  virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

}  // namespace platform::ml
