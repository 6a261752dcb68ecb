#include "Platform/ML/Tensor.hpp"

#include "Platform/ML/ModelDefinition.hpp"
#include "Platform/ML/NSError.hpp"

namespace platform::ml {

std::int64_t elementCount(const Shape& shape) noexcept {
  std::int64_t count = 1;
  for (auto dimension : shape) count *= dimension;
  return count;
}

Tensor Tensor::allocate(const Shape& shape, float*& values) {
  const auto count = checkedElementCount(shape, maxTensorElements);
  if (!count) throw mlerror::make(mlerror::invalidShape, "tensor shape " + describe(shape) + " is negative or too large");
  auto storage = std::make_shared<std::vector<float>>(static_cast<std::size_t>(*count), 0.0f);
  values = storage->data();
  return Tensor{shape, std::move(storage)};
}

Tensor Tensor::fromValues(Shape shape, std::vector<float> values) {
  return Tensor{std::move(shape), std::make_shared<const std::vector<float>>(std::move(values))};
}

}  // namespace platform::ml
