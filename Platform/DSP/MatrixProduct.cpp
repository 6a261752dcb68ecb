#include "Platform/DSP/MatrixProduct.hpp"

#include <cblas.h>

#include <climits>
#include <stdexcept>
#include <string>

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
void callGemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, float alpha, const float* a, int lda,
              const float* b, int ldb, float beta, float* c, int ldc) {
  cblas_sgemm(CblasRowMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
void callGemv(CBLAS_TRANSPOSE ta, int m, int n, double alpha, const double* a, int lda, const double* x, double beta,
              double* y) {
  cblas_dgemv(CblasRowMajor, ta, m, n, alpha, a, lda, x, 1, beta, y, 1);
}
void callGemv(CBLAS_TRANSPOSE ta, int m, int n, float alpha, const float* a, int lda, const float* x, float beta, float* y) {
  cblas_sgemv(CblasRowMajor, ta, m, n, alpha, a, lda, x, 1, beta, y, 1);
}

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
  callGemm(flag(transposeA), flag(transposeB), rows, columns, inner, alpha, a, strideA, b, strideB, beta, c, strideC);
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
  callGemv(flag(transposeA), m, n, alpha, a, stride, x, beta, y);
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
