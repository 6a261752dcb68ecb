#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "Platform/DSP/MatrixVectorKernel.hpp"
#include "tests/support/RandomValues.hpp"

namespace matrix_vector_kernel_tests {

struct Case {
  std::size_t rows, columns, lda;
  float alpha, beta;
};

// Every shape around the kernel's blocks (rows by fours and eights, columns by vector widths
// of 4, 8 and 16, with tails), rows stored beyond their length, and alpha and beta other than
// 1 and 0, in both directions, against the product in double precision. Sums run in another
// order than a straight loop's, so each value may be off by the rounding of its sum: at most
// (terms + 2) float epsilons of the sum of the terms' magnitudes.
TEST(MatrixVectorKernelTest, ProductsInBothDirectionsMatchADoublePrecisionReference) {
  const Case cases[] = {{1, 1, 1, 1.0f, 0.0f},      {3, 5, 5, 1.0f, 0.0f},       {4, 16, 16, 1.0f, 1.0f},
                        {7, 13, 17, 0.5f, 2.0f},    {8, 31, 40, 1.0f, 0.0f},     {9, 33, 33, -1.5f, 1.0f},
                        {17, 64, 80, 1.0f, 0.25f},  {640, 641, 700, 1.0f, 1.0f}, {2560, 640, 640, 1.0f, 0.0f},
                        {33, 8198, 8198, 1.0f, 0.0f}};
  for (const Case& shape : cases) {
    for (const bool transposed : {false, true}) {
      SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.columns << " lda " << shape.lda << " alpha " << shape.alpha
                                      << " beta " << shape.beta << (transposed ? " transposed" : ""));
      const std::size_t inner = transposed ? shape.rows : shape.columns;
      const std::size_t outer = transposed ? shape.columns : shape.rows;
      const auto a = testing_support::uniformRandomValues(shape.rows * shape.lda, 1.0f, 7);
      const auto x = testing_support::uniformRandomValues(inner, 1.0f, 8);
      const auto before = testing_support::uniformRandomValues(outer, 1.0f, 9);
      auto y = before;
      if (shape.beta == 0.0f) y.assign(outer, NAN);  // never read with beta 0
      platform::dsp::matrixVectorKernel(transposed, shape.rows, shape.columns, shape.alpha, a.data(), shape.lda, x.data(),
                                        shape.beta, y.data());
      for (std::size_t o = 0; o < outer; ++o) {
        double sum = 0.0, magnitude = 0.0;
        for (std::size_t i = 0; i < inner; ++i) {
          const double term = static_cast<double>(transposed ? a[i * shape.lda + o] : a[o * shape.lda + i]) * x[i];
          sum += term;
          magnitude += std::fabs(term);
        }
        const double old = shape.beta == 0.0f ? 0.0 : static_cast<double>(shape.beta) * before[o];
        const double expected = shape.alpha * sum + old;
        const double bound = (static_cast<double>(inner) + 2.0) * FLT_EPSILON * (std::fabs(shape.alpha) * magnitude + std::fabs(old));
        ASSERT_NEAR(y[o], expected, bound) << "at " << o;
      }
    }
  }
}

}  // namespace matrix_vector_kernel_tests
