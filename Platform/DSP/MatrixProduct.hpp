#pragma once

#include <cstddef>

namespace platform::dsp {

// Matrix products over BLAS (cblas; float products of more than a few thousand multiply-adds
// over oneDNN's sgemm), single and double precision, every matrix row-major, with
// transpose flags instead of transposed copies. Sizes are counts of elements. BLAS counts in
// 32-bit integers: every size and leading dimension must be at most 2147483647
// (std::length_error, naming the size), and a leading dimension (the row length of a matrix as
// stored) must be at least the row length it holds (std::invalid_argument); both are checked
// before anything is read or written. Products with one row or one column of result run as
// matrix-vector products; large ones are split over the compute threads (ComputeThreads).
enum class Transpose { none, transpose };

// C (m x n) = alpha * op(A) (m x k) * op(B) (k x n) + beta * C. With k = 0 the products are empty
// sums: C becomes beta * C (zeros for beta 0, whatever C held).
void gemm(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, double alpha,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc);
void gemm(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc);

// y = alpha * op(A) * x + beta * y, A stored as `rows` x `columns`. An empty A leaves beta * y.
void gemv(Transpose transposeA, std::size_t rows, std::size_t columns, double alpha, const double* a, std::size_t lda,
          const double* x, double beta, double* y);
void gemv(Transpose transposeA, std::size_t rows, std::size_t columns, float alpha, const float* a, std::size_t lda,
          const float* x, float beta, float* y);

// result[r] = sum over c of matrix[r * columns + c] * vector[c], for r < rows.
void matrixVectorProduct(const float* matrix, std::size_t rows, std::size_t columns, const float* vector, float* result);

// result (rows x columns, rows leading dimension `resultStride`) = left (rows x inner) times the
// transpose of right (columns x inner): every result cell is the dot product of one row of each.
void productWithTranspose(const float* left, std::size_t rows, const float* right, std::size_t columns, std::size_t inner,
                          float* result, std::size_t resultStride);

}  // namespace platform::dsp
