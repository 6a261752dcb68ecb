#pragma once

#include <cstddef>

namespace platform::dsp {

// y = alpha * A x + beta * y (`transposed` false: y has `rows` values) or
// y = alpha * A^T x + beta * y (`transposed` true: y has `columns` values), float32, A stored
// row-major as `rows` x `columns` with rows `lda` apart, x and y dense. With beta 0, y is only
// written. Rows and columns are at least 1.
//
// The product that one-row and one-column matrix products become: a weight matrix meeting one
// vector, where the time goes to reading the matrix once from memory. The kernel reads several
// rows at once, each into its own accumulators, and prefetches the rows it reads next; the
// vector width (AVX-512, AVX2, or 128-bit) is chosen once at run time. Sums are taken in
// another order than a straight loop's, so results agree with it within float32 rounding.
//
// A product of enough weights (half a megabyte) is split over platform::dsp's ComputeThreads,
// each thread streaming its own band of A's rows, since one core's memory bandwidth is what
// bounds it: the plain product's threads write their own values of y, which come out the same
// on any thread count; the transposed product's threads each sum their rows apart, and the
// sums are added in a fixed order after, so its values depend on the thread count alone.
void matrixVectorKernel(bool transposed, std::size_t rows, std::size_t columns, float alpha, const float* a,
                        std::size_t lda, const float* x, float beta, float* y);

namespace detail {

// matrixVectorKernel at one vector width: 4 lanes (128-bit vectors), 8 (AVX2 with FMA) or 16
// (AVX-512), split over the threads the same way; null when this processor (or this build)
// cannot run that width. The kernel runs the widest; tests reach every width through here.
using MatrixVectorFunction = void (*)(bool transposed, std::size_t rows, std::size_t columns, float alpha, const float* a,
                                      std::size_t lda, const float* x, float beta, float* y);
MatrixVectorFunction matrixVectorKernelWithLanes(int lanes) noexcept;

}  // namespace detail

}  // namespace platform::dsp
