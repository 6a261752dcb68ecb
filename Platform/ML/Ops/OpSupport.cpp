/*
 * Turns shapes and float tensor values into the integers that ops index with, throwing OpError for
 * a value that is not an exact position.
 */
#include "Platform/ML/Ops/OpSupport.hpp"

#include <cmath>

namespace platform::ml::ops {

// Shape {2, 3, 4, 5} around axis 1 gives outer 2, size 3, inner 20; `axis` must be below the rank.
AxisSplit splitAround(const Shape& shape, std::size_t axis) {
  AxisSplit split;
  for (std::size_t i = 0; i < axis; ++i) split.outer *= shape[i];
  split.size = shape[axis];
  for (std::size_t i = axis + 1; i < shape.size(); ++i) split.inner *= shape[i];
  return split;
}

std::int64_t wholeNumber(const Tensor& tensor, const char* what) {
  if (tensor.count() != 1) throw OpError(std::string(what) + " must hold one value, got " + describe(tensor.shape));
  const float value = tensor.data()[0];
  // Beyond 2^24 a float no longer holds every whole number, so a position there is not exact.
  constexpr float exactLimit = 16777216.0f;
  // The negated comparison also refuses NaN, which fails every ordered test, before the cast.
  if (!(std::fabs(value) <= exactLimit) || value != std::trunc(value)) {
    throw OpError(std::string(what) + " " + std::to_string(value) + " is not a whole number within +-2^24");
  }
  return static_cast<std::int64_t>(value);
}

std::int64_t indexWithin(float value, std::int64_t size, bool fromEnd, const char* what) {
  const float low = fromEnd ? -static_cast<float>(size) : 0.0f;
  if (!(value >= low && value < static_cast<float>(size)) || value != std::trunc(value)) {
    throw OpError(std::string(what) + " " + std::to_string(value) + " lies outside an axis of " + std::to_string(size));
  }
  const auto index = static_cast<std::int64_t>(value);
  // With size 5 and `fromEnd`, -5 becomes 0 and -1 becomes 4.
  return index < 0 ? index + size : index;
}

}  // namespace platform::ml::ops
