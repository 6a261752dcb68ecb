#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/DSP/MatrixProduct.hpp"
#include "tests/support/ComputeThreadCount.hpp"
#include "tests/support/OneDnnPathTest.hpp"

namespace matrix_product_tests {

using platform::dsp::Transpose;
using testing::ElementsAre;

// Both precisions give the same products of small whole numbers.
template <typename T>
class MatrixProductTest : public testing_support::OneDnnPathTest {};
using Precisions = testing::Types<float, double>;
TYPED_TEST_SUITE(MatrixProductTest, Precisions);
using FloatMatrixProductTest = testing_support::OneDnnPathTest;
using MatrixProductConcurrencyTest = testing_support::OneDnnPathTest;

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

// Products with one row or one column of result take the matrix-vector route: every transpose
// combination, read out of larger matrices (leading dimensions beyond the rows they hold) and
// written down a column of a larger result, agree with the sums written out.
TYPED_TEST(MatrixProductTest, OneRowAndOneColumnProductsMatchTheWrittenOutSums) {
  using T = TypeParam;
  struct Case {
    std::size_t m, n, k;
  };
  for (const Case shape : {Case{1, 5, 3}, Case{4, 1, 3}, Case{1, 1, 6}}) {
    for (const Transpose ta : {Transpose::none, Transpose::transpose}) {
      for (const Transpose tb : {Transpose::none, Transpose::transpose}) {
        SCOPED_TRACE(testing::Message() << shape.m << "x" << shape.n << "x" << shape.k << " ta " << (ta == Transpose::transpose)
                                        << " tb " << (tb == Transpose::transpose));
        const std::size_t lda = (ta == Transpose::transpose ? shape.m : shape.k) + 2;
        const std::size_t ldb = (tb == Transpose::transpose ? shape.k : shape.n) + 3;
        const std::size_t ldc = shape.n + 1;
        std::vector<T> a(lda * 8), b(ldb * 8), c(ldc * shape.m, T(2));
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = T(static_cast<int>(i % 7) - 3);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = T(static_cast<int>(i % 5) - 2);
        auto atA = [&](std::size_t r, std::size_t q) { return ta == Transpose::transpose ? a[q * lda + r] : a[r * lda + q]; };
        auto atB = [&](std::size_t r, std::size_t q) { return tb == Transpose::transpose ? b[q * ldb + r] : b[r * ldb + q]; };
        std::vector<T> expected = c;
        for (std::size_t r = 0; r < shape.m; ++r) {
          for (std::size_t q = 0; q < shape.n; ++q) {
            T total = 0;
            for (std::size_t i = 0; i < shape.k; ++i) total += atA(r, i) * atB(i, q);
            expected[r * ldc + q] = 2 * total + T(0.5) * expected[r * ldc + q];
          }
        }
        platform::dsp::gemm(ta, tb, shape.m, shape.n, shape.k, T(2), a.data(), lda, b.data(), ldb, T(0.5), c.data(), ldc);
        EXPECT_EQ(c, expected);  // padding between result rows included: left at 2
      }
    }
  }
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

TEST_F(FloatMatrixProductTest, MatrixVectorAndProductWithTranspose) {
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

// Products from a few multiply-adds to tens of thousands, on both sides of the size at which
// float products change kernel, in every transpose combination with padded rows, for beta 0.5
// and for beta 0 over a result holding NaN, which must not be read. Small whole numbers keep
// every sum exact.
TYPED_TEST(MatrixProductTest, ProductsOfEverySizeMatchTheWrittenOutSums) {
  using T = TypeParam;
  struct Case {
    std::size_t m, n, k;
  };
  for (const Case shape : {Case{3, 4, 5}, Case{20, 24, 17}, Case{21, 24, 17}, Case{37, 70, 45}, Case{64, 33, 130}}) {
    for (const Transpose ta : {Transpose::none, Transpose::transpose}) {
      for (const Transpose tb : {Transpose::none, Transpose::transpose}) {
        for (const T beta : {T(0.5), T(0)}) {
          SCOPED_TRACE(testing::Message() << shape.m << "x" << shape.n << "x" << shape.k << " ta " << (ta == Transpose::transpose)
                                          << " tb " << (tb == Transpose::transpose) << " beta " << beta);
          const bool transposedA = ta == Transpose::transpose, transposedB = tb == Transpose::transpose;
          const std::size_t lda = (transposedA ? shape.m : shape.k) + 3;
          const std::size_t ldb = (transposedB ? shape.k : shape.n) + 1;
          const std::size_t ldc = shape.n + 2;
          std::vector<T> a(lda * (transposedA ? shape.k : shape.m)), b(ldb * (transposedB ? shape.n : shape.k));
          for (std::size_t i = 0; i < a.size(); ++i) a[i] = T(static_cast<int>(i % 7) - 3);
          for (std::size_t i = 0; i < b.size(); ++i) b[i] = T(static_cast<int>(i % 5) - 2);
          std::vector<T> c(ldc * shape.m, beta == T(0) ? std::numeric_limits<T>::quiet_NaN() : T(2));
          auto atA = [&](std::size_t r, std::size_t q) { return transposedA ? a[q * lda + r] : a[r * lda + q]; };
          auto atB = [&](std::size_t r, std::size_t q) { return transposedB ? b[q * ldb + r] : b[r * ldb + q]; };
          std::vector<T> expected = c;
          for (std::size_t r = 0; r < shape.m; ++r) {
            for (std::size_t q = 0; q < shape.n; ++q) {
              T total = 0;
              for (std::size_t i = 0; i < shape.k; ++i) total += atA(r, i) * atB(i, q);
              expected[r * ldc + q] = beta == T(0) ? 2 * total : 2 * total + beta * expected[r * ldc + q];
            }
          }
          platform::dsp::gemm(ta, tb, shape.m, shape.n, shape.k, T(2), a.data(), lda, b.data(), ldb, beta, c.data(), ldc);
          for (std::size_t i = 0; i < c.size(); ++i) {
            const bool padding = i % ldc >= shape.n;  // left as it was, NaN included
            if (padding && std::isnan(expected[i])) {
              ASSERT_TRUE(std::isnan(c[i])) << "at " << i;
            } else {
              ASSERT_EQ(c[i], expected[i]) << "at row " << i / ldc << ", column " << i % ldc;
            }
          }
        }
      }
    }
  }
}

// Products large enough to be cut into blocks over the compute threads (by result columns, by
// result rows, and one-row and one-column products by the matrix-vector kernel, by rows of
// the matrix) give the same result as on one thread; whole
// numbers keep every order of summation exact.
TEST_F(MatrixProductConcurrencyTest, ProductsSplitOverThreadsMatchTheOneThreadResult) {
  struct Case {
    std::size_t m, n, k;
    Transpose tb;
  };
  for (const Case shape : {Case{64, 256, 256, Transpose::none}, Case{256, 8, 1024, Transpose::transpose},
                           Case{1, 4096, 512, Transpose::transpose}, Case{1, 4096, 512, Transpose::none},
                           Case{1, 640, 2560, Transpose::none}, Case{2048, 1, 512, Transpose::transpose}}) {
    SCOPED_TRACE(testing::Message() << shape.m << "x" << shape.n << "x" << shape.k);
    std::vector<float> a(shape.m * shape.k), b(shape.k * shape.n);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(static_cast<int>(i % 5) - 2);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(static_cast<int>(i % 3) - 1);
    const std::size_t ldb = shape.tb == Transpose::transpose ? shape.k : shape.n;
    auto run = [&](std::size_t threads) {
      const testing_support::ComputeThreadCount count(threads);
      std::vector<float> c(shape.m * shape.n, 7.0f);
      platform::dsp::gemm(Transpose::none, shape.tb, shape.m, shape.n, shape.k, 1.0f, a.data(), shape.k, b.data(), ldb, 1.0f,
                          c.data(), shape.n);
      return c;
    };
    const auto alone = run(1);
    EXPECT_EQ(run(3), alone);
    EXPECT_EQ(alone[0], 7.0f + [&] {
      float total = 0;
      for (std::size_t i = 0; i < shape.k; ++i) total += a[i] * b[i * (shape.tb == Transpose::transpose ? 1 : ldb)];
      return total;
    }());
  }
}

}  // namespace matrix_product_tests
