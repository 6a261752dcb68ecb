/*
 * Serves a batch from a list of providers held in memory.
 */
#include "Platform/ML/MLArrayBatchProvider.hpp"

#include "Platform/ML/NSError.hpp"

namespace platform::ml {

MLArrayBatchProvider::MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>> array) : array_(std::move(array)) {}

std::shared_ptr<MLFeatureProvider> MLArrayBatchProvider::features(std::int64_t index) const {
  // Checked while still signed, so a negative index never reaches the cast; with 3 providers, 2
  // passes and 3 throws.
  if (index < 0 || index >= count()) {
    throw mlerror::make(mlerror::featureType, "batch index " + std::to_string(index) + " is outside a batch of " + std::to_string(count()));
  }
  return array_[static_cast<std::size_t>(index)];
}

}  // namespace platform::ml
