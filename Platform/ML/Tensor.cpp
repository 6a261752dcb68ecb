/*
 * Counts the elements of shapes, builds tensor views over memory they do not own, and allocates
 * aligned float buffers whose sizes add to one process-wide total.
 */
#include "Platform/ML/Tensor.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace platform::ml {

namespace {
std::atomic<std::uint64_t> allocatedBytes{0};
constexpr std::size_t tensorAlignment = 64;
}  // namespace

std::int64_t elementCount(const Shape& shape) noexcept {
  std::int64_t count = 1;
  for (auto dimension : shape) count *= dimension;
  return count;
}

// Counts from the member shape, since the parameter has already been moved from.
Tensor::Tensor(Shape shape_, float* values_) : shape(std::move(shape_)), values(values_), elements(elementCount(shape)) {}

TensorBuffer::TensorBuffer(std::size_t count) : count_(count) {
  // Rounded up to a multiple of the alignment: 17 floats are 68 bytes and take 128. A count of 0
  // still takes 64, so a null pointer means failure.
  const std::size_t bytes = (std::max<std::size_t>(count, 1) * sizeof(float) + tensorAlignment - 1) / tensorAlignment * tensorAlignment;
  values_ = static_cast<float*>(std::aligned_alloc(tensorAlignment, bytes));
  if (!values_) throw std::bad_alloc();
  allocatedBytes.fetch_add(bytes, std::memory_order_relaxed);
}

TensorBuffer::~TensorBuffer() { std::free(values_); }

std::uint64_t TensorBuffer::bytesAllocated() noexcept { return allocatedBytes.load(std::memory_order_relaxed); }

}  // namespace platform::ml
