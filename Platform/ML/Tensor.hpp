#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml {

// A dense, row-major float32 value inside the interpreter. Storage is shared and never written
// after the tensor is made, so ops like reshape can share it with their input.
struct Tensor {
  Shape shape;
  std::shared_ptr<const std::vector<float>> storage;

  const float* data() const noexcept { return storage ? storage->data() : nullptr; }
  std::int64_t count() const noexcept { return storage ? static_cast<std::int64_t>(storage->size()) : 0; }

  // A zero-filled tensor of `shape`; `values` receives its writable storage.
  static Tensor allocate(const Shape& shape, float*& values);
  static Tensor fromValues(Shape shape, std::vector<float> values);
};

// Element count of a shape already known to be valid.
std::int64_t elementCount(const Shape& shape) noexcept;

}  // namespace platform::ml
