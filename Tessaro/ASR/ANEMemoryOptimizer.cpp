/*
 * Hands out multi-arrays in the aligned, row-padded layout of ANEMemoryUtils and fills them with
 * float values. Creation and view calls forward to ANEMemoryUtils and translate its exceptions
 * into DiarizerError. Pool calls take bufferLock first and allocate through the same creation
 * path, so one lock spans lookup, allocation and replacement. Copying first settles how many
 * values fit, then writes them and optionally zeroes the tail; a contiguous destination is handled
 * in blocks, another one through its strides.
 */
#include "Tessaro/ASR/ANEMemoryOptimizer.hpp"

#include <algorithm>

#include "Platform/DSP/VectorOps.hpp"
#include "Tessaro/ASR/ANEMemoryUtils.hpp"
#include "Tessaro/Diarizer/Core/DiarizerError.hpp"

namespace tessaro {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::Shape;

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const Shape& shape, MLMultiArrayDataType dataType,
                                                                     Fill fill) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, fill == Fill::zeros);
  } catch (const std::exception&) {
    // The handler is wider than ANEMemoryError, so a std::bad_alloc from building the array object
    // is reported the same way.
    throw DiarizerError::memoryAllocationFailed();
  }
}

std::size_t ANEMemoryOptimizer::paddedCount(const MLMultiArray& array) {
  if (array.shape().empty()) return 0;
  // A shape of [2, 20] has padded strides [32, 1], so this gives 32 x 2 = 64 although the array
  // counts 40 elements.
  return static_cast<std::size_t>(array.strides().front() * array.shape().front());
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                                     const Shape& shape, std::int64_t offset) {
  try {
    return ANEMemoryUtils::createZeroCopyView(source, offset, shape, std::nullopt);
  } catch (const ANEMemoryError&) {
    throw DiarizerError::invalidArrayBounds();
  }
}

std::optional<std::int64_t> ANEMemoryOptimizer::copyCount(std::int64_t sourceCount, const MLMultiArray& destination,
                                                          std::int64_t offset) {
  if (destination.dataType() != MLMultiArrayDataType::float32) return std::nullopt;
  // An offset equal to count() is refused too, so such a call neither copies nor pads.
  if (offset < 0 || offset >= destination.count()) return std::nullopt;
  // With 100 source values, 80 destination elements and offset 30, min(100, 50) copies 50 and
  // drops the rest.
  return std::min(sourceCount, destination.count() - offset);
}

float* ANEMemoryOptimizer::elementAt(MLMultiArray& destination, std::int64_t position) {
  float* base = destination.data<float>();
  // With shape [2, 20] and strides [32, 1], position 20 is the start of the second row and lies 32
  // floats from base, beyond 12 padding elements.
  return destination.isContiguous() ? base + position : base + destination.offsetOf(position);
}

void ANEMemoryOptimizer::clearFrom(MLMultiArray& destination, std::int64_t position) {
  if (destination.isContiguous()) {
    platform::dsp::clear(destination.data<float>() + position, static_cast<std::size_t>(destination.count() - position));
    return;
  }
  // Row padding has no position of its own, so this loop leaves it as it was.
  for (; position < destination.count(); ++position) *elementAt(destination, position) = 0.0f;
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MLMultiArray& destination, std::int64_t offset,
                                       bool pad) {
  const auto count = copyCount(static_cast<std::int64_t>(source.size()), destination, offset);
  if (!count) return;
  if (destination.isContiguous()) {
    platform::dsp::copy(source.data(), destination.data<float>() + offset, static_cast<std::size_t>(*count));
  } else {
    for (std::int64_t i = 0; i < *count; ++i) *elementAt(destination, offset + i) = source[static_cast<std::size_t>(i)];
  }
  if (pad) clearFrom(destination, offset + *count);
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const Shape& shape,
                                                                  MLMultiArrayDataType dataType) {
  std::lock_guard lock(bufferLock);
  auto found = bufferPool.find(key);
  if (found != bufferPool.end() && found->second->shape() == shape && found->second->dataType() == dataType) {
    // A reused array keeps the contents its last user left; only a newly made one starts at zero.
    return found->second;
  }
  auto array = createAlignedArray(shape, dataType);
  // Reached only after the allocation succeeded. Holders of a replaced array keep it alive through
  // their own shared_ptr.
  bufferPool[key] = array;
  return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const Shape& shape, MLMultiArrayDataType dataType) {
  std::lock_guard lock(bufferLock);
  // Allocates even when the pooled array already matches, which is how a caller gets zeroed
  // contents under an existing key.
  auto array = createAlignedArray(shape, dataType);
  bufferPool[key] = std::move(array);
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock);
  // Drops only the pool's references; arrays still held elsewhere stay valid.
  bufferPool.clear();
}

}  // namespace tessaro
