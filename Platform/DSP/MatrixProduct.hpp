#pragma once

#include <cstddef>

namespace platform::dsp {

// Matrix products over BLAS (cblas), single precision, all matrices row-major and dense.
// Dimensions must fit BLAS's int; callers pass sizes they built themselves. An empty dimension
// leaves the result untouched.

// result[r] = sum over c of matrix[r * columns + c] * vector[c], for r < rows.
void matrixVectorProduct(const float* matrix, std::size_t rows, std::size_t columns, const float* vector,
                         float* result) noexcept;

// result (rows x columns, rows leading dimension `resultStride`) = left (rows x inner) times the
// transpose of right (columns x inner): every result cell is the dot product of one row of each.
void productWithTranspose(const float* left, std::size_t rows, const float* right, std::size_t columns, std::size_t inner,
                          float* result, std::size_t resultStride) noexcept;

}  // namespace platform::dsp
