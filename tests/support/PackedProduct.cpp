/*
 * Makes random operands, works their product out in double with plain loops, and holds float32
 * products against it. The constructor fills the operands, the sums and their bounds once; pack
 * lays `b` out as a matrix, check multiplies through such a matrix and hands the result to
 * expectRows, which compares it value by value.
 */
#include "tests/support/PackedProduct.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/support/ProductTolerance.hpp"
#include "tests/support/RandomValues.hpp"

namespace testing_support {

using platform::dsp::PackedMatrix;
using platform::dsp::Transpose;

PackedProduct::PackedProduct(const PackedProductShape& s, unsigned seed) : shape(s) {
  // At least one value, so that data() points at an element even when m or k is 0.
  a = uniformRandomValues(std::max<std::size_t>(1, s.m * (s.k + s.padA)), 1.0f, seed);
  b = uniformRandomValues(std::max<std::size_t>(1, s.k * s.n), 1.0f, seed + 1);
  if (s.biased) bias = uniformRandomValues(s.n, 1.0f, seed + 2);
  expected.reserve(s.m * s.n);
  bound.reserve(s.m * s.n);
  const std::size_t stride = lda();
  for (std::size_t r = 0; r < s.m; ++r) {
    const float* row = a.data() + r * stride;
    for (std::size_t c = 0; c < s.n; ++c) {
      double total = s.biased ? bias[c] : 0.0, magnitude = std::fabs(total);
      for (std::size_t i = 0; i < s.k; ++i) {
        // The scale multiplies the terms but not the bias. A transposed `b` keeps the k weights of
        // one output column together: with k = 3 and n = 2, the weight for i = 1, c = 1 is b[4],
        // and b[3] when not transposed.
        const double term = double(s.scale) * row[i] * (s.transposed ? b[c * s.k + i] : b[i * s.n + c]);
        total += term;
        magnitude += std::fabs(term);
      }
      expected.push_back(total);
      bound.push_back(productTolerance(magnitude));
    }
  }
}

PackedMatrix PackedProduct::pack(PackedMatrix::RowKernels kernels, PackedMatrix::Layout layout) const {
  return PackedMatrix(shape.transposed ? Transpose::transpose : Transpose::none, shape.k, shape.n, b.data(), ldb(),
                      shape.biased ? bias.data() : nullptr, shape.scale, kernels, layout);
}

void PackedProduct::check(const PackedMatrix& matrix, PackedMatrix::Activation activation, std::size_t rows) const {
  constexpr float marker = 12345.0f;
  const std::size_t m = std::min(rows, shape.m);
  // One row more than is multiplied: with m = 2 and ldc() = 5, the last five of the 15 floats must
  // still hold the marker.
  std::vector<float> c(std::max<std::size_t>(1, (m + 1) * ldc()), marker);
  matrix.multiply(a.data(), m, lda(), c.data(), ldc(), activation);
  for (std::size_t q = 0; q < ldc(); ++q) ASSERT_EQ(c[m * ldc() + q], marker) << "row " << m << " past the product";
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t q = shape.n; q < ldc(); ++q) ASSERT_EQ(c[r * ldc() + q], marker) << "padding at row " << r << " column " << q;
  }
  expectRows(c.data(), m, ldc(), activation);
}

// SiLU's slope is below 1.1 everywhere, and its exponential adds a few units in the last place.
// The assertion is made only for a value out of bounds: a sweep checks millions of values.
void PackedProduct::expectRows(const float* c, std::size_t rows, std::size_t ldc, PackedMatrix::Activation activation) const {
  const bool silu = activation == PackedMatrix::Activation::silu;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t q = 0; q < shape.n; ++q) {
      const std::size_t at = r * shape.n + q;
      const double want = silu ? siluOf(expected[at]) : expected[at];
      const double tolerance = silu ? siluTolerance(bound[at], expected[at]) : bound[at];
      const float value = c[r * ldc + q];
      // Written as a negation so that a NaN, which compares false, reaches the assertion too.
      if (!(std::fabs(value - want) <= tolerance)) {
        ASSERT_NEAR(value, want, tolerance) << "row " << r << " column " << q;
      }
    }
  }
}

}  // namespace testing_support
