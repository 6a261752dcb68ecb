#pragma once

// Helpers shared by the op families in this folder.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ML/ModelDefinition.hpp"
#include "Platform/ML/OpRegistry.hpp"

namespace platform::ml::ops {

// The logistic function of the recurrent gates.
inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// A tensor seen as [outer, size, inner] around one axis.
struct AxisSplit {
  std::int64_t outer = 1;
  std::int64_t size = 1;
  std::int64_t inner = 1;
};
AxisSplit splitAround(const Shape& shape, std::size_t axis);

// Broadcast shape of two operands, dimensions aligned at the end (1 stretches).
Shape broadcastShape(const Shape& a, const Shape& b);
// Strides (in elements) of `shape` read as `target`: 0 along stretched dimensions.
Shape broadcastStrides(const Shape& shape, const Shape& target);

// C[m x n] = A[m x k] * B[k x n] (each optionally stored transposed), row-major, dense.
void gemm(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
          const float* b, float* c);
// The same over blocks of larger matrices: `lda`, `ldb`, `ldc` are their row strides.
void gemm(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
          std::int64_t lda, const float* b, std::int64_t ldb, float* c, std::int64_t ldc);

// A whole number read from a one-element tensor (offsets, positions), or OpError naming `what`.
std::int64_t wholeNumber(const Tensor& tensor, const char* what);

// An index read from a tensor value into an axis of `size`: a whole number in [0, size), or
// in [-size, size) counting from the end when `fromEnd`; anything else is an OpError naming
// `what`, the value and the size.
std::int64_t indexWithin(float value, std::int64_t size, bool fromEnd, const char* what);

}  // namespace platform::ml::ops
