#pragma once

#include <cstdint>
#include <memory>

#include "Platform/ML/MLFeatureProvider.hpp"

namespace platform::ml {

// An ordered collection of feature providers: the inputs or results of a batch prediction.
class MLBatchProvider {
 public:
  virtual ~MLBatchProvider() = default;
  virtual std::int64_t count() const = 0;
  // The provider at `index` (0 <= index < count()); throws NSError outside that range.
  virtual std::shared_ptr<MLFeatureProvider> features(std::int64_t index) const = 0;
};

}  // namespace platform::ml
