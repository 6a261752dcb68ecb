/*
 * Keeps stocks of ready-made arrays keyed by shape and data type. Prewarming fills the stocks,
 * getArray takes from them and allocates when there is nothing to take, and one mutex guards the
 * map for both and for counting.
 */
#include "Tessaro/ASR/MLArrayCache.hpp"

#include <algorithm>
#include <functional>

#include "Tessaro/ASR/ANEOptimizer.hpp"

namespace tessaro {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::Shape;

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
  std::size_t hash = std::hash<std::size_t>{}(key.shape.size());
  auto combine = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2); };
  // Each step mixes in the hash so far, so the order of dimensions counts: [1, 80] and [80, 1]
  // normally hash differently.
  for (auto dimension : key.shape) combine(std::hash<std::int64_t>{}(dimension));
  combine(std::hash<int>{}(static_cast<int>(key.dataType)));
  return hash;
}

MLArrayCache::MLArrayCache(int maxCacheSize) : maxCacheSize_(maxCacheSize), logger("MLArrayCache") {}

std::shared_ptr<MLMultiArray> MLArrayCache::getArray(const Shape& shape, MLMultiArrayDataType dataType) {
  std::lock_guard lock(mutex_);
  auto found = cache.find(CacheKey{shape, dataType});
  if (found != cache.end() && !found->second.empty()) {
    // Ownership leaves the cache with the array, so no two takers get the same one. The pop must
    // follow, or the emptied pointer would be handed out next.
    auto array = std::move(found->second.back());
    found->second.pop_back();
    return array;
  }
  return ANEOptimizer::createANEAlignedArray(shape, dataType);
}

void MLArrayCache::prewarm(const std::vector<std::pair<Shape, MLMultiArrayDataType>>& shapes) {
  // Allocates and logs without the lock: logging calls into whatever listens to the log, which
  // must never run under the cache's lock, and takers need not wait for the allocations.
  const std::size_t count = shapes.size();
  logger.info("Pre-warming cache with " + std::to_string(count) + " shapes");
  // Also keeps the division below from dividing by zero.
  if (count == 0) return;
  // At most 5 arrays per shape and about 100 overall: 4 shapes get 5 each, 30 get 3 each, and more
  // than 100 get none.
  const std::size_t perShape = std::min<std::size_t>(5, 100 / count);
  std::vector<std::pair<CacheKey, std::vector<std::shared_ptr<MLMultiArray>>>> stocks;
  for (const auto& [shape, dataType] : shapes) {
    try {
      std::vector<std::shared_ptr<MLMultiArray>> arrays;
      for (std::size_t i = 0; i < perShape; ++i) arrays.push_back(ANEOptimizer::createANEAlignedArray(shape, dataType));
      // Reached only once all arrays of the shape exist; a failure drops that shape's partial
      // stock and the loop goes on to the next.
      stocks.emplace_back(CacheKey{shape, dataType}, std::move(arrays));
    } catch (const std::exception& error) {
      logger.error("Failed to pre-warm shape " + platform::ml::describe(shape) + ": " + error.what());
    }
  }
  std::lock_guard lock(mutex_);
  // Replaces a key's stock instead of adding to it, so a shape listed twice ends with one batch.
  for (auto& [key, arrays] : stocks) cache[std::move(key)] = std::move(arrays);
}

std::size_t MLArrayCache::stockCount(const Shape& shape, MLMultiArrayDataType dataType) const {
  std::lock_guard lock(mutex_);
  auto found = cache.find(CacheKey{shape, dataType});
  return found == cache.end() ? 0 : found->second.size();
}

MLArrayCache& sharedMLArrayCache() {
  static MLArrayCache cache(100);
  return cache;
}

std::shared_ptr<platform::ml::MLFeatureProvider> compatPrediction(const platform::ml::MLModel& model,
                                                                  const platform::ml::MLFeatureProvider& input,
                                                                  const platform::ml::MLPredictionOptions& options) {
  return model.prediction(input, options);
}

}  // namespace tessaro
