#pragma once

#include <cstddef>

namespace platform::dsp {

// Double-precision matrix products over cblas, row-major, with transpose flags instead of
// transposed copies. Sizes are counts of elements; BLAS counts in 32-bit integers, so every
// size and leading dimension must be at most 2147483647 (std::length_error, naming the size,
// before anything is read). Leading dimensions are the row lengths of the matrices as stored.
enum class Transpose { none, transpose };

// C (m x n) = alpha * op(A) (m x k) * op(B) (k x n) + beta * C.
void gemm(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, double alpha,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc);

// y = alpha * op(A) * x + beta * y, A stored as `rows` x `columns`.
void gemv(Transpose transposeA, std::size_t rows, std::size_t columns, double alpha, const double* a, std::size_t lda,
          const double* x, double beta, double* y);

}  // namespace platform::dsp
