/*
 * Checks the matrix wrappers against small products worked out by hand, in row-major order, and
 * their handling of sizes that are too large or zero.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

#include "Platform/DSP/Blas.hpp"

namespace blas_tests {

using platform::dsp::Transpose;

TEST(BlasTest, RowMajorProductsWithTransposeFlags) {
  // A = [[1, 2, 3], [4, 5, 6]] (2 x 3), B = [[1, 0], [0, 1], [1, 1]] (3 x 2).
  const double a[] = {1, 2, 3, 4, 5, 6};
  const double b[] = {1, 0, 0, 1, 1, 1};
  double c[] = {1, 1, 1, 1};
  platform::dsp::gemm(Transpose::none, Transpose::none, 2, 2, 3, 1.0, a, 3, b, 2, 0.5, c, 2);
  EXPECT_THAT(c, testing::ElementsAre(4.5, 5.5, 10.5, 11.5));  // A B + 0.5 C
  // A^T A (3 x 3) from the same storage.
  double gram[9] = {};
  // The sizes describe the product after transposing, 3 x 3 over an inner size of 2, while the
  // leading dimension stays 3, the stored row length. The first entry is 1 * 1 + 4 * 4 = 17.
  platform::dsp::gemm(Transpose::transpose, Transpose::none, 3, 3, 2, 1.0, a, 3, a, 3, 0.0, gram, 3);
  EXPECT_THAT(gram, testing::ElementsAre(17, 22, 27, 22, 29, 36, 27, 36, 45));
  // A A^T (2 x 2).
  double outer[4] = {};
  platform::dsp::gemm(Transpose::none, Transpose::transpose, 2, 2, 3, 2.0, a, 3, a, 3, 0.0, outer, 2);
  EXPECT_THAT(outer, testing::ElementsAre(28, 64, 64, 154));

  const double x2[] = {1, 1};
  const double x3[] = {1, 0, -1};
  double columnSums[3] = {9, 9, 9};
  // Unlike gemm, gemv takes the stored shape, 2 x 3, even when transposing. Beta 0 must discard
  // the nines.
  platform::dsp::gemv(Transpose::transpose, 2, 3, 1.0, a, 3, x2, 0.0, columnSums);
  EXPECT_THAT(columnSums, testing::ElementsAre(5, 7, 9));
  double rows[2] = {1, 1};
  platform::dsp::gemv(Transpose::none, 2, 3, 1.0, a, 3, x3, 1.0, rows);
  EXPECT_THAT(rows, testing::ElementsAre(-1, -1));
}

TEST(BlasTest, SizesBeyondThirtyTwoBitsAreRefused) {
  const double one = 1.0;
  double out = 7.0;
  // One past what an int holds. A single double backs each argument, so the refusal must come
  // before any element is touched; `out` staying 7.0 confirms nothing was written.
  const std::size_t huge = static_cast<std::size_t>(INT_MAX) + 1;
  EXPECT_THROW(platform::dsp::gemm(Transpose::none, Transpose::none, huge, 1, 1, 1.0, &one, 1, &one, 1, 0.0, &out, 1),
               std::length_error);
  EXPECT_THROW(platform::dsp::gemm(Transpose::none, Transpose::none, 1, 1, 1, 1.0, &one, huge, &one, 1, 0.0, &out, 1),
               std::length_error);
  EXPECT_THROW(platform::dsp::gemv(Transpose::none, 1, huge, 1.0, &one, 1, &one, 0.0, &out), std::length_error);
  EXPECT_EQ(out, 7.0);
  // An empty matrix leaves beta * y.
  double y[2] = {3, 4};
  platform::dsp::gemv(Transpose::transpose, 0, 2, 1.0, &one, 2, &one, 0.5, y);
  EXPECT_THAT(y, testing::ElementsAre(1.5, 2));
}

}  // namespace blas_tests
