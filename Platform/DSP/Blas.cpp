/*
 * Wraps the cblas matrix products, narrowing each size to BLAS's int with a check and settling
 * empty matrices before the library is called.
 */
#include "Platform/DSP/Blas.hpp"

#include <cblas.h>

#include <climits>
#include <stdexcept>
#include <string>

namespace platform::dsp {

namespace {

// A bare cast would turn 2147483648 into a negative size.
int checked(std::size_t value, const char* name) {
  if (value > static_cast<std::size_t>(INT_MAX)) {
    throw std::length_error(std::string("BLAS ") + name + " " + std::to_string(value) + " exceeds 2147483647");
  }
  return static_cast<int>(value);
}

CBLAS_TRANSPOSE flag(Transpose transpose) { return transpose == Transpose::transpose ? CblasTrans : CblasNoTrans; }

}  // namespace

void gemm(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, double alpha,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc) {
  const int rows = checked(m, "row count");
  const int columns = checked(n, "column count");
  const int inner = checked(k, "inner dimension");
  const int strideA = checked(lda, "leading dimension of A");
  const int strideB = checked(ldb, "leading dimension of B");
  const int strideC = checked(ldc, "leading dimension of C");
  // Only an empty C ends here. An inner dimension of 0 is passed on, since C must still become
  // beta * C.
  if (rows == 0 || columns == 0) return;
  cblas_dgemm(CblasRowMajor, flag(transposeA), flag(transposeB), rows, columns, inner, alpha, a, strideA, b, strideB,
              beta, c, strideC);
}

// Rows and columns describe A as stored, so transposing swaps the vector lengths: a 2 x 3 matrix
// takes 3 values to 2, transposed 2 values to 3.
void gemv(Transpose transposeA, std::size_t rows, std::size_t columns, double alpha, const double* a, std::size_t lda,
          const double* x, double beta, double* y) {
  const int m = checked(rows, "row count");
  const int n = checked(columns, "column count");
  const int stride = checked(lda, "leading dimension of A");
  if (m == 0 || n == 0) {
    // BLAS leaves y alone for an empty A; the product of an empty sum is still beta * y.
    const std::size_t length = transposeA == Transpose::transpose ? columns : rows;
    // A beta of 0 stores 0 without reading y, so NaN or unset values there do not survive.
    for (std::size_t i = 0; i < length; ++i) y[i] = beta == 0 ? 0.0 : beta * y[i];
    return;
  }
  // The increments of 1 mean that x and y are contiguous.
  cblas_dgemv(CblasRowMajor, flag(transposeA), m, n, alpha, a, stride, x, 1, beta, y, 1);
}

}  // namespace platform::dsp
