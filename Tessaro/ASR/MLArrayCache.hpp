#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// A stock of ready model input arrays per shape and data type, filled ahead of time so the
// transcription path takes arrays instead of allocating them. Threads: any; every look at the
// stock holds the cache's lock, and prewarm() allocates and logs before taking it (nothing is
// logged under the lock). Arrays handed out belong to the caller.
class MLArrayCache {
 public:
  struct CacheKey {
    platform::ml::Shape shape;
    platform::ml::MLMultiArrayDataType dataType;
    bool operator==(const CacheKey&) const = default;
  };
  struct CacheKeyHash {
    std::size_t operator()(const CacheKey& key) const noexcept;
  };

  explicit MLArrayCache(int maxCacheSize);

  // The last stored array for the shape and type, or a new one from
  // ANEOptimizer::createANEAlignedArray (not cleared, not stored). Throws that NSError.
  std::shared_ptr<platform::ml::MLMultiArray> getArray(const platform::ml::Shape& shape,
                                                       platform::ml::MLMultiArrayDataType dataType);
  // Stores min(5, 100 / N) fresh arrays for each of the N pairs, replacing what was stored for
  // them; a pair whose allocation fails is logged and left without a stock. Never throws.
  void prewarm(const std::vector<std::pair<platform::ml::Shape, platform::ml::MLMultiArrayDataType>>& shapes);

  int maxCacheSize() const noexcept { return maxCacheSize_; }
  // Arrays in stock for the shape and type.
  std::size_t stockCount(const platform::ml::Shape& shape, platform::ml::MLMultiArrayDataType dataType) const;

 private:
  std::unordered_map<CacheKey, std::vector<std::shared_ptr<platform::ml::MLMultiArray>>, CacheKeyHash> cache;
  int maxCacheSize_;  // stored; nothing reads it
  AppLogger logger;
  mutable std::mutex mutex_;  // guards `cache`
};

// The process-wide cache (capacity 100), made on first use and kept for the process.
MLArrayCache& sharedMLArrayCache();

// The model's prediction with the given input and options; its error passes unchanged.
std::shared_ptr<platform::ml::MLFeatureProvider> compatPrediction(const platform::ml::MLModel& model,
                                                                  const platform::ml::MLFeatureProvider& input,
                                                                  const platform::ml::MLPredictionOptions& options);

}  // namespace tessaro
