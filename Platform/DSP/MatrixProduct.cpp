#include "Platform/DSP/MatrixProduct.hpp"

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/DSP/MatrixVectorKernel.hpp"
#include "Platform/DSP/OneDnnSingleThread.hpp"

#include <cblas.h>
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace platform::dsp {

namespace {

int checked(std::size_t value, const char* name) {
  if (value > static_cast<std::size_t>(INT_MAX)) {
    throw std::length_error(std::string("BLAS ") + name + " " + std::to_string(value) + " exceeds 2147483647");
  }
  return static_cast<int>(value);
}

// A leading dimension at least the stored row length, which BLAS would otherwise refuse with a
// message on standard error and no result. (BLAS is only called when every row length is at
// least 1.)
int leading(std::size_t value, std::size_t rowLength, const char* name) {
  const int stride = checked(value, name);
  if (value < rowLength) {
    throw std::invalid_argument(std::string("BLAS ") + name + " " + std::to_string(value) +
                                " is shorter than its rows of " + std::to_string(rowLength));
  }
  return stride;
}

CBLAS_TRANSPOSE flag(Transpose transpose) { return transpose == Transpose::transpose ? CblasTrans : CblasNoTrans; }

// The stored row length of op(X) = rows x columns.
std::size_t storedRow(Transpose transpose, std::size_t rows, std::size_t columns) {
  return transpose == Transpose::transpose ? rows : columns;
}

template <typename T>
void scale(T* values, std::size_t count, T beta) {
  for (std::size_t i = 0; i < count; ++i) values[i] = beta == 0 ? T(0) : beta * values[i];
}

void callGemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, double alpha, const double* a, int lda,
              const double* b, int ldb, double beta, double* c, int ldc) {
  cblas_dgemm(CblasRowMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
// Float products of any size worth a kernel call go to oneDNN's sgemm, which picks the widest
// vectors the processor has itself and measured about twice OpenBLAS's speed here, from 64 x 64
// x 64 up to a model's layers (OpenBLAS may be held to narrower kernels by its environment).
// Below about 8k multiply-adds its fixed cost of a few tenths of a microsecond outweighs that,
// and BLAS keeps them; it keeps any product oneDNN refuses, too.
constexpr double matrixProductOneDnnMinimumWork = 8192.0;

void callGemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, float alpha, const float* a, int lda,
              const float* b, int ldb, float beta, float* c, int ldc) {
  if (static_cast<double>(m) * n * k >= matrixProductOneDnnMinimumWork) {
    const OneDnnSingleThread oneThread;
    const char transposeA = ta == CblasTrans ? 'T' : 'N', transposeB = tb == CblasTrans ? 'T' : 'N';
    if (dnnl_sgemm(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc) == dnnl_success) return;
  }
  cblas_sgemm(CblasRowMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
void callGemv(CBLAS_TRANSPOSE ta, int m, int n, double alpha, const double* a, int lda, const double* x, int incx,
              double beta, double* y, int incy) {
  cblas_dgemv(CblasRowMajor, ta, m, n, alpha, a, lda, x, incx, beta, y, incy);
}
// Dense float vectors go through our own kernel, which streams the matrix faster than BLAS's
// (it is the whole cost of a one-row product of a weight matrix).
void callGemv(CBLAS_TRANSPOSE ta, int m, int n, float alpha, const float* a, int lda, const float* x, int incx, float beta,
              float* y, int incy) {
  if (incx == 1 && incy == 1) {
    matrixVectorKernel(ta == CblasTrans, static_cast<std::size_t>(m), static_cast<std::size_t>(n), alpha, a,
                       static_cast<std::size_t>(lda), x, beta, y);
    return;
  }
  cblas_sgemv(CblasRowMajor, ta, m, n, alpha, a, lda, x, incx, beta, y, incy);
}

CBLAS_TRANSPOSE flipped(Transpose transpose) { return transpose == Transpose::transpose ? CblasNoTrans : CblasTrans; }

// A product with one row or one column of result is a matrix-vector product: the whole matrix
// is read once, which is all it costs. gemm would first copy (pack) that matrix into its
// blocked layout on every call, the larger part of the work when a weight matrix meets one
// vector. Returns false for the other shapes.
template <typename T>
bool productAsVector(Transpose transposeA, Transpose transposeB, int m, int n, int k, T alpha, const T* a, int lda,
                     const T* b, int ldb, T beta, T* c, int ldc) {
  if (m == 1) {
    // c row = a row times op(B): y = op(B)^T x, x read along A's row, which steps by lda when
    // A is stored transposed.
    const int rows = transposeB == Transpose::transpose ? n : k;
    const int columns = transposeB == Transpose::transpose ? k : n;
    callGemv(flipped(transposeB), rows, columns, alpha, b, ldb, a, transposeA == Transpose::transpose ? lda : 1, beta, c, 1);
    return true;
  }
  if (n == 1) {
    // c column = op(A) times b column, read down B's column (ldb apart unless stored transposed)
    // and written down C's column.
    const int rows = transposeA == Transpose::transpose ? k : m;
    const int columns = transposeA == Transpose::transpose ? m : k;
    callGemv(flag(transposeA), rows, columns, alpha, a, lda, b, transposeB == Transpose::transpose ? 1 : ldb, beta, c, ldc);
    return true;
  }
  return false;
}

// Whether a product goes whole to the float matrix-vector kernel (one row or column of result,
// both vectors dense), which splits itself over the compute threads by the rows of the matrix
// it streams: a split by result columns here first would cut a one-row product into narrow
// bands of every row, or leave it on one thread where it has too few columns to cut.
template <typename T>
bool wholeToVectorKernel(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t lda,
                         std::size_t ldb, std::size_t ldc) {
  if constexpr (std::is_same_v<T, float>) {
    if (m == 1) return transposeA == Transpose::none || lda == 1;
    if (n == 1) return (transposeB == Transpose::transpose || ldb == 1) && ldc == 1;
  }
  return false;
}

template <typename T>
void productBlock(Transpose transposeA, Transpose transposeB, int m, int n, int k, T alpha, const T* a, int lda, const T* b,
                  int ldb, T beta, T* c, int ldc) {
  if (productAsVector(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc)) return;
  callGemm(flag(transposeA), flag(transposeB), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// Result columns per block of a split product (a multiple of every BLAS kernel's width), and
// the arithmetic (multiply-adds times 2) below which a block is not worth another thread.
constexpr std::size_t matrixProductColumnBlock = 16;
constexpr double matrixProductWorkPerThread = 2e6;

template <typename T>
void product(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a,
             std::size_t lda, const T* b, std::size_t ldb, T beta, T* c, std::size_t ldc) {
  const int rows = checked(m, "row count");
  const int columns = checked(n, "column count");
  const int inner = checked(k, "inner dimension");
  const int strideA = leading(lda, storedRow(transposeA, m, k), "leading dimension of A");
  const int strideB = leading(ldb, storedRow(transposeB, k, n), "leading dimension of B");
  const int strideC = leading(ldc, n, "leading dimension of C");
  if (rows == 0 || columns == 0) return;
  if (inner == 0) {
    for (std::size_t r = 0; r < m; ++r) scale(c + r * ldc, n, beta);
    return;
  }
  if (wholeToVectorKernel<T>(transposeA, transposeB, m, n, lda, ldb, ldc)) {
    productAsVector(transposeA, transposeB, rows, columns, inner, alpha, a, strideA, b, strideB, beta, c, strideC);
    return;
  }
  // Large products are cut into blocks of result columns (or rows, for tall results), one per
  // compute thread: every block reads its own part of the wider operand once.
  const bool byColumns = n >= m;
  const auto block = [&](std::int64_t begin, std::int64_t end) {
    const std::size_t unit = byColumns ? matrixProductColumnBlock : 1;
    const auto first = static_cast<std::size_t>(begin) * unit;
    const int count = static_cast<int>(std::min(static_cast<std::size_t>(end) * unit, byColumns ? n : m) - first);
    if (byColumns) {
      productBlock(transposeA, transposeB, rows, count, inner, alpha, a, strideA,
                   b + (transposeB == Transpose::transpose ? first * ldb : first), strideB, beta, c + first, strideC);
    } else {
      productBlock(transposeA, transposeB, count, columns, inner, alpha, a + (transposeA == Transpose::transpose ? first : first * lda),
                   strideA, b, strideB, beta, c + first * ldc, strideC);
    }
  };
  const auto units = static_cast<std::int64_t>(byColumns ? (n + matrixProductColumnBlock - 1) / matrixProductColumnBlock : m);
  const double unitWork = 2.0 * static_cast<double>(k) * static_cast<double>(byColumns ? m * matrixProductColumnBlock : n);
  const auto grain = static_cast<std::int64_t>(std::ceil(matrixProductWorkPerThread / unitWork));
  ComputeThreads::split(units, grain, block);
}

template <typename T>
void matrixVector(Transpose transposeA, std::size_t rows, std::size_t columns, T alpha, const T* a, std::size_t lda,
                  const T* x, T beta, T* y) {
  const int m = checked(rows, "row count");
  const int n = checked(columns, "column count");
  const int stride = leading(lda, columns, "leading dimension of A");
  if (m == 0 || n == 0) {
    // BLAS leaves y alone for an empty A; the product of an empty sum is still beta * y.
    scale(y, transposeA == Transpose::transpose ? columns : rows, beta);
    return;
  }
  callGemv(flag(transposeA), m, n, alpha, a, stride, x, 1, beta, y, 1);
}

}  // namespace

void gemm(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, double alpha,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc) {
  product(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemm(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) {
  product(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemv(Transpose transposeA, std::size_t rows, std::size_t columns, double alpha, const double* a, std::size_t lda,
          const double* x, double beta, double* y) {
  matrixVector(transposeA, rows, columns, alpha, a, lda, x, beta, y);
}

void gemv(Transpose transposeA, std::size_t rows, std::size_t columns, float alpha, const float* a, std::size_t lda,
          const float* x, float beta, float* y) {
  matrixVector(transposeA, rows, columns, alpha, a, lda, x, beta, y);
}

void matrixVectorProduct(const float* matrix, std::size_t rows, std::size_t columns, const float* vector, float* result) {
  gemv(Transpose::none, rows, columns, 1.0f, matrix, columns, vector, 0.0f, result);
}

void productWithTranspose(const float* left, std::size_t rows, const float* right, std::size_t columns, std::size_t inner,
                          float* result, std::size_t resultStride) {
  gemm(Transpose::none, Transpose::transpose, rows, columns, inner, 1.0f, left, inner, right, inner, 0.0f, result, resultStride);
}

}  // namespace platform::dsp
