#pragma once

// Helpers shared by the op families in this folder.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/ML/ModelDefinition.hpp"
#include "Platform/ML/OpRegistry.hpp"

namespace platform::ml::ops {

// The logistic function of the recurrent gates.
inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Elements a thread's share of a row loop should hold at least: smaller loops are not worth
// waking another thread for.
inline constexpr std::int64_t elementsPerThread = 16384;

// Calls body(begin, end) over parts of [0, rows) spread over the compute threads, each part
// holding at least elementsPerThread elements of rows `rowLength` long. A loop too small to
// split runs here and now, without a call into the pool.
template <typename Body>
void forRows(std::int64_t rows, std::int64_t rowLength, Body&& body) {
  const std::int64_t grain = std::max<std::int64_t>(1, elementsPerThread / std::max<std::int64_t>(rowLength, 1));
  if (rows < 2 * grain) {
    body(std::int64_t{0}, rows);
    return;
  }
  dsp::ComputeThreads::split(rows, grain, std::forward<Body>(body));
}

// Walks the rows (innermost dimension) of a tensor of `shape` read through `strides`
// (elements; any order, 0 for broadcast): offset() is where the current row starts.
class StridedRows {
 public:
  StridedRows(const Shape& shape, const Shape& strides, std::int64_t firstRow)
      : shape_(shape), strides_(strides), outerRank_(shape.empty() ? 0 : shape.size() - 1) {
    for (std::size_t d = outerRank_; d-- > 0;) {
      index_[d] = firstRow % shape[d];
      firstRow /= shape[d];
      offset_ += index_[d] * strides[d];
    }
  }
  std::int64_t offset() const noexcept { return offset_; }
  void next() noexcept {
    for (std::size_t d = outerRank_; d-- > 0;) {
      offset_ += strides_[d];
      if (++index_[d] < shape_[d]) return;
      offset_ -= strides_[d] * shape_[d];
      index_[d] = 0;
    }
  }

 private:
  const Shape& shape_;
  const Shape& strides_;
  std::size_t outerRank_;
  std::int64_t index_[maxRank] = {};
  std::int64_t offset_ = 0;
};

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

// C[m x n] = A[m x k] * B[k x n] + beta C (each optionally stored transposed), row-major,
// dense. One-row and one-column products run as matrix-vector products. With beta 0, C is
// only written (it may hold anything before).
void gemm(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
          const float* b, float* c, float beta = 0.0f);
// The same over blocks of larger matrices: `lda`, `ldb`, `ldc` are their row strides.
void gemm(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
          std::int64_t lda, const float* b, std::int64_t ldb, float* c, std::int64_t ldc, float beta = 0.0f);
// Sets `rows` rows of `c` (`ldc` apart) to `bias` (`n` values), or to zeros when `bias` is
// null: a product then adds onto them with beta 1, so a bias costs no pass of its own.
void presetRows(const float* bias, std::int64_t rows, std::int64_t n, float* c, std::int64_t ldc);

// A whole number read from a one-element tensor (offsets, positions), or OpError naming `what`.
std::int64_t wholeNumber(const Tensor& tensor, const char* what);

// An index read from a tensor value into an axis of `size`: a whole number in [0, size), or
// in [-size, size) counting from the end when `fromEnd`; anything else is an OpError naming
// `what`, the value and the size.
std::int64_t indexWithin(float value, std::int64_t size, bool fromEnd, const char* what);

}  // namespace platform::ml::ops
