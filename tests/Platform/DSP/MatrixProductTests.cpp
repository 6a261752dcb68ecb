#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <vector>

#include "Platform/DSP/MatrixProduct.hpp"

namespace matrix_product_tests {

using platform::dsp::Transpose;
using testing::ElementsAre;

// Both precisions give the same products of small whole numbers.
template <typename T>
class MatrixProductTest : public testing::Test {};
using Precisions = testing::Types<float, double>;
TYPED_TEST_SUITE(MatrixProductTest, Precisions);

TYPED_TEST(MatrixProductTest, RowMajorProductsWithTransposeFlags) {
  using T = TypeParam;
  // A = [[1, 2, 3], [4, 5, 6]] (2 x 3), B = [[1, 0], [0, 1], [1, 1]] (3 x 2).
  const T a[] = {1, 2, 3, 4, 5, 6};
  const T b[] = {1, 0, 0, 1, 1, 1};
  T c[] = {1, 1, 1, 1};
  platform::dsp::gemm(Transpose::none, Transpose::none, 2, 2, 3, T(1), a, 3, b, 2, T(0.5), c, 2);
  EXPECT_THAT(c, ElementsAre(4.5, 5.5, 10.5, 11.5));  // A B + 0.5 C
  // A^T A (3 x 3) from the same storage.
  T gram[9] = {};
  platform::dsp::gemm(Transpose::transpose, Transpose::none, 3, 3, 2, T(1), a, 3, a, 3, T(0), gram, 3);
  EXPECT_THAT(gram, ElementsAre(17, 22, 27, 22, 29, 36, 27, 36, 45));
  // A A^T (2 x 2).
  T outer[4] = {};
  platform::dsp::gemm(Transpose::none, Transpose::transpose, 2, 2, 3, T(2), a, 3, a, 3, T(0), outer, 2);
  EXPECT_THAT(outer, ElementsAre(28, 64, 64, 154));

  const T x2[] = {1, 1};
  const T x3[] = {1, 0, -1};
  T columnSums[3] = {9, 9, 9};
  platform::dsp::gemv(Transpose::transpose, 2, 3, T(1), a, 3, x2, T(0), columnSums);
  EXPECT_THAT(columnSums, ElementsAre(5, 7, 9));
  T rows[2] = {1, 1};
  platform::dsp::gemv(Transpose::none, 2, 3, T(1), a, 3, x3, T(1), rows);
  EXPECT_THAT(rows, ElementsAre(-1, -1));
}

TYPED_TEST(MatrixProductTest, EmptySumsLeaveBetaTimesTheResult) {
  using T = TypeParam;
  const T one = 1;
  // An empty A leaves beta * y.
  T y[2] = {3, 4};
  platform::dsp::gemv(Transpose::transpose, 0, 2, T(1), &one, 2, &one, T(0.5), y);
  EXPECT_THAT(y, ElementsAre(1.5, 2));
  // An empty inner dimension: beta * C, and zeros for beta 0 whatever C held.
  T c[] = {2, 4, 6, 8};
  platform::dsp::gemm(Transpose::none, Transpose::none, 2, 2, 0, T(1), &one, 0, &one, 2, T(0.5), c, 2);
  EXPECT_THAT(c, ElementsAre(1, 2, 3, 4));
  platform::dsp::gemm(Transpose::none, Transpose::transpose, 2, 2, 0, T(1), &one, 0, &one, 0, T(0), c, 2);
  EXPECT_THAT(c, ElementsAre(0, 0, 0, 0));
}

TYPED_TEST(MatrixProductTest, SizesBeyondThirtyTwoBitsAndShortRowsAreRefusedBeforeAnyWrite) {
  using T = TypeParam;
  const T one = 1;
  T out = 7;
  const std::size_t huge = static_cast<std::size_t>(INT_MAX) + 1;
  EXPECT_THROW(platform::dsp::gemm(Transpose::none, Transpose::none, huge, 1, 1, T(1), &one, 1, &one, 1, T(0), &out, 1),
               std::length_error);
  EXPECT_THROW(platform::dsp::gemm(Transpose::none, Transpose::none, 1, 1, 1, T(1), &one, huge, &one, 1, T(0), &out, 1),
               std::length_error);
  EXPECT_THROW(platform::dsp::gemv(Transpose::none, 1, huge, T(1), &one, 1, &one, T(0), &out), std::length_error);
  // A leading dimension shorter than the rows it holds: A is 1 x 2 here, or B^T's rows 2 long.
  EXPECT_THROW(platform::dsp::gemm(Transpose::none, Transpose::none, 1, 1, 2, T(1), &one, 1, &one, 1, T(0), &out, 1),
               std::invalid_argument);
  EXPECT_THROW(platform::dsp::gemm(Transpose::none, Transpose::transpose, 1, 1, 2, T(1), &one, 2, &one, 1, T(0), &out, 1),
               std::invalid_argument);
  EXPECT_THROW(platform::dsp::gemv(Transpose::transpose, 1, 3, T(1), &one, 2, &one, T(0), &out), std::invalid_argument);
  EXPECT_EQ(out, 7);
}

TEST(FloatMatrixProductTest, MatrixVectorAndProductWithTranspose) {
  // [1 2 3; 4 5 6] x [1 0 -1]^T = [-2, -2]
  const std::vector<float> matrix{1, 2, 3, 4, 5, 6};
  std::vector<float> result(2, 99.0f);
  platform::dsp::matrixVectorProduct(matrix.data(), 2, 3, std::vector<float>{1, 0, -1}.data(), result.data());
  EXPECT_EQ(result, (std::vector<float>{-2, -2}));
  // [1 2 3; 4 5 6] x [[1 1 1]; [0 1 0]]^T = [[6 2]; [15 5]], written with a row stride of 3.
  std::vector<float> product(6, 7.0f);
  platform::dsp::productWithTranspose(matrix.data(), 2, std::vector<float>{1, 1, 1, 0, 1, 0}.data(), 2, 3, product.data(), 3);
  EXPECT_EQ(product, (std::vector<float>{6, 2, 7, 15, 5, 7}));
}

}  // namespace matrix_product_tests
