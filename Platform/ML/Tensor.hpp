#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml {

// A dense, row-major float32 value inside the interpreter: a shape and a view of memory that
// someone else owns (a run's arena, a caller's input or output array, a state, the mapped
// weights). A Tensor never owns or frees its memory; the run that hands it to a kernel keeps
// the memory alive for the kernel call.
struct Tensor {
  Shape shape;
  float* values = nullptr;
  std::int64_t elements = 0;

  Tensor() = default;
  Tensor(Shape shape, float* values);

  const float* data() const noexcept { return values; }
  float* data() noexcept { return values; }
  std::int64_t count() const noexcept { return elements; }
};

// Element count of a shape already known to be valid.
std::int64_t elementCount(const Shape& shape) noexcept;

// 64-byte aligned float32 memory owned by the runtime (run arenas, decoded constants). Every
// allocation is added to a process-wide byte counter, so tests can show that steady-state
// predictions allocate no tensor memory.
class TensorBuffer {
 public:
  // Uninitialised memory for `count` floats. Throws std::bad_alloc.
  explicit TensorBuffer(std::size_t count);
  ~TensorBuffer();
  TensorBuffer(const TensorBuffer&) = delete;
  TensorBuffer& operator=(const TensorBuffer&) = delete;

  float* data() const noexcept { return values_; }
  std::size_t count() const noexcept { return count_; }

  // Bytes of tensor memory allocated by the runtime since the process started.
  static std::uint64_t bytesAllocated() noexcept;

 private:
  float* values_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace platform::ml
