#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <string>

#include "Platform/ML/MLMultiArray.hpp"

namespace tessaro {

// Aligned, pooled model input arrays for voice-activity detection and the diarizers. Failures
// are DiarizerError. Shared by reference by the component that makes it; the pool is guarded
// by `bufferLock` for each whole pool operation (allocation included). The arrays themselves
// are not guarded: their owner writes and reads them one task at a time.
class ANEMemoryOptimizer {
 public:
  static constexpr int aneAlignment = 64;
  static constexpr int aneTileSize = 16;

  ANEMemoryOptimizer() = default;
  ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
  ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

  // Whether a new array starts zero-filled. `unfilled` saves a pass over the memory for an
  // array its caller writes whole (padding included) before anything reads it.
  enum class Fill { zeros, unfilled };

  // A new aligned, padded array, zero-filled unless asked otherwise. Throws
  // DiarizerError::memoryAllocationFailed.
  std::shared_ptr<platform::ml::MLMultiArray> createAlignedArray(const platform::ml::Shape& shape,
                                                                 platform::ml::MLMultiArrayDataType dataType,
                                                                 Fill fill = Fill::zeros);
  // Elements an aligned array of this shape spans, padding included: strides[0] x shape[0].
  static std::size_t paddedCount(const platform::ml::MLMultiArray& array);
  // A view with the stride rule's strides; throws DiarizerError::invalidArrayBounds when it
  // does not fit in the source.
  std::shared_ptr<platform::ml::MLMultiArray> createZeroCopyView(const std::shared_ptr<platform::ml::MLMultiArray>& source,
                                                                 const platform::ml::Shape& shape, std::int64_t offset);

  // Copies the source floats to destination positions offset, offset + 1, ... (as many as fit)
  // and, when `pad`, zeroes every position after them; positions before `offset` are never
  // touched. Positions are row-major element positions: a destination with padded rows is
  // written through its strides. Does nothing for a non-float32 destination or an offset
  // outside it. Contiguous sources are one block move; other ranges go element by element.
  void optimizedCopy(std::span<const float> source, platform::ml::MLMultiArray& destination, std::int64_t offset,
                     bool pad);
  template <std::ranges::sized_range Range>
    requires(!std::ranges::contiguous_range<Range>)
  void optimizedCopy(const Range& source, platform::ml::MLMultiArray& destination, std::int64_t offset, bool pad) {
    const auto count = copyCount(static_cast<std::int64_t>(std::ranges::size(source)), destination, offset);
    if (!count) return;
    std::int64_t position = offset;
    for (auto it = std::ranges::begin(source); position < offset + *count; ++it, ++position) {
      *elementAt(destination, position) = static_cast<float>(*it);
    }
    if (pad) clearFrom(destination, offset + *count);
  }

  // The pooled array under `key` when its shape and type match; otherwise a new zero-filled
  // array that replaces it in the pool. Throws DiarizerError::memoryAllocationFailed, leaving
  // the pool as it was.
  std::shared_ptr<platform::ml::MLMultiArray> getPooledBuffer(const std::string& key, const platform::ml::Shape& shape,
                                                              platform::ml::MLMultiArrayDataType dataType);
  // Stores a new zero-filled array under `key`, replacing any; a failure leaves the pool as it was.
  void initializePooledBuffer(const std::string& key, const platform::ml::Shape& shape,
                              platform::ml::MLMultiArrayDataType dataType);
  void clearBufferPool();

 private:
  // Values to copy, or none when nothing may be written.
  static std::optional<std::int64_t> copyCount(std::int64_t sourceCount, const platform::ml::MLMultiArray& destination,
                                               std::int64_t offset);
  static float* elementAt(platform::ml::MLMultiArray& destination, std::int64_t position);
  static void clearFrom(platform::ml::MLMultiArray& destination, std::int64_t position);

  std::map<std::string, std::shared_ptr<platform::ml::MLMultiArray>> bufferPool;
  std::mutex bufferLock;  // guards bufferPool
};

}  // namespace tessaro
