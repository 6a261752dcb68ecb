#include "Platform/DSP/MatrixProduct.hpp"

#include <cblas.h>

namespace platform::dsp {

void matrixVectorProduct(const float* matrix, std::size_t rows, std::size_t columns, const float* vector,
                         float* result) noexcept {
  if (rows == 0 || columns == 0) return;
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(rows), static_cast<int>(columns), 1.0f, matrix,
              static_cast<int>(columns), vector, 1, 0.0f, result, 1);
}

void productWithTranspose(const float* left, std::size_t rows, const float* right, std::size_t columns, std::size_t inner,
                          float* result, std::size_t resultStride) noexcept {
  if (rows == 0 || columns == 0 || inner == 0) return;
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(columns),
              static_cast<int>(inner), 1.0f, left, static_cast<int>(inner), right, static_cast<int>(inner), 0.0f, result,
              static_cast<int>(resultStride));
}

}  // namespace platform::dsp
