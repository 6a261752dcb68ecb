// Products through weights laid out once (PackedMatrix) against the sums written out in double:
// shapes across the packed blocks' width, transposed weights, bias, scale and SiLU, rows read from
// and written into larger matrices, every row count across the kernels' heights and the one-row
// path, both ways of multiplying many rows, on one thread and on several, and several threads
// multiplying through one matrix at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/DSP/PackedMatrix.hpp"
#include "tests/support/ProductTolerance.hpp"
#include "tests/support/RandomValues.hpp"

namespace packed_matrix_tests {

using platform::dsp::ComputeThreads;
using platform::dsp::PackedMatrix;
using platform::dsp::Transpose;
using testing_support::productTolerance;
using testing_support::siluOf;
using testing_support::siluTolerance;
using testing_support::uniformRandomValues;

struct Shape {
  std::size_t m, k, n;
  bool transposed;
  bool biased;
  std::size_t padA, padC;  // leading dimensions beyond the rows
  float scale;
};

// The operands of one case and the product written out in double, with the bound of its
// float32 rounding (a multiple of the sum of the terms' magnitudes).
struct Product {
  Shape shape;
  std::vector<float> a, b, bias;
  std::vector<double> expected, bound;

  Product(const Shape& s, unsigned seed) : shape(s) {
    a = uniformRandomValues(std::max<std::size_t>(1, s.m * (s.k + s.padA)), 1.0f, seed);
    b = uniformRandomValues(std::max<std::size_t>(1, s.k * s.n), 1.0f, seed + 1);
    if (s.biased) bias = uniformRandomValues(s.n, 1.0f, seed + 2);
    for (std::size_t r = 0; r < s.m; ++r) {
      for (std::size_t c = 0; c < s.n; ++c) {
        double total = s.biased ? bias[c] : 0.0, magnitude = std::fabs(total);
        for (std::size_t i = 0; i < s.k; ++i) {
          const double term = double(s.scale) * a[r * lda() + i] * (s.transposed ? b[c * s.k + i] : b[i * s.n + c]);
          total += term;
          magnitude += std::fabs(term);
        }
        expected.push_back(total);
        bound.push_back(productTolerance(magnitude));
      }
    }
  }
  std::size_t lda() const { return shape.k + shape.padA; }
  std::size_t ldc() const { return shape.n + shape.padC; }
  std::size_t ldb() const { return shape.transposed ? shape.k : shape.n; }

  PackedMatrix pack(PackedMatrix::RowKernels kernels = PackedMatrix::RowKernels::fastest) const {
    return PackedMatrix(shape.transposed ? Transpose::transpose : Transpose::none, shape.k, shape.n, b.data(), ldb(),
                        shape.biased ? bias.data() : nullptr, shape.scale, kernels);
  }

  // Multiplies the first `rows` rows of A (all by default) through `matrix` into a result whose
  // padding, and whose rows past those, hold a marker, and checks all of it.
  void check(const PackedMatrix& matrix, PackedMatrix::Activation activation = PackedMatrix::Activation::none,
             std::size_t rows = std::size_t(-1)) const {
    constexpr float marker = 12345.0f;
    const bool silu = activation == PackedMatrix::Activation::silu;
    const std::size_t m = std::min(rows, shape.m);
    std::vector<float> c(std::max<std::size_t>(1, (m + 1) * ldc()), marker);
    matrix.multiply(a.data(), m, lda(), c.data(), ldc(), activation);
    for (std::size_t q = 0; q < ldc(); ++q) ASSERT_EQ(c[m * ldc() + q], marker) << "row " << m << " past the product";
    for (std::size_t r = 0; r < m; ++r) {
      for (std::size_t q = 0; q < ldc(); ++q) {
        const float value = c[r * ldc() + q];
        if (q >= shape.n) {
          ASSERT_EQ(value, marker) << "padding at row " << r << " column " << q;
          continue;
        }
        const std::size_t at = r * shape.n + q;
        const double want = silu ? siluOf(expected[at]) : expected[at];
        ASSERT_NEAR(value, want, silu ? siluTolerance(bound[at], expected[at]) : bound[at]) << "row " << r << " column " << q;
      }
    }
  }
};

// Restores the thread count a test changed.
struct ThreadCount {
  std::size_t earlier = ComputeThreads::count();
  explicit ThreadCount(std::size_t threads) { ComputeThreads::setCount(threads); }
  ~ThreadCount() { ComputeThreads::setCount(earlier); }
};

TEST(PackedMatrixTest, ProductsMatchTheSumsWrittenOutOnAnyThreadCount) {
  const Shape shapes[] = {
      {2, 3, 4, false, false, 0, 0, 1.0f},       // tiny
      {1, 64, 300, false, true, 0, 0, 1.0f},     // one row, two blocks
      {37, 19, 301, false, true, 5, 3, 1.0f},    // odd sizes, rows inside larger matrices
      {50, 33, 513, true, true, 0, 0, 1.0f},     // transposed weights, a block of one column
      {190, 128, 600, false, false, 0, 0, 0.5f},  // large enough to be split, scaled
      {96, 200, 256, true, false, 2, 0, 1.0f},   // one whole block, split by rows
      {3, 0, 5, false, true, 1, 2, 1.0f},        // an empty inner dimension: the bias alone
      {0, 4, 6, false, true, 0, 0, 1.0f},        // no rows
  };
  unsigned seed = 1;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.m << "x" << shape.k << "x" << shape.n << (shape.transposed ? " transposed" : "")
                                    << (shape.biased ? " with bias" : ""));
    const Product product(shape, seed += 3);
    const PackedMatrix matrix = product.pack();
    EXPECT_EQ(matrix.rows(), shape.k);
    EXPECT_EQ(matrix.columns(), shape.n);
    for (const std::size_t threads : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      const ThreadCount count(threads);
      product.check(matrix);
      SCOPED_TRACE("through SiLU");
      product.check(matrix, PackedMatrix::Activation::silu);
    }
  }
}

TEST(PackedMatrixTest, LeadingDimensionsShorterThanTheRowsAreRefused) {
  const std::vector<float> b(12, 1.0f), a(12, 1.0f);
  std::vector<float> c(12);
  EXPECT_THROW(PackedMatrix(Transpose::none, 3, 4, b.data(), 3, nullptr), std::invalid_argument);
  EXPECT_THROW(PackedMatrix(Transpose::transpose, 3, 4, b.data(), 2, nullptr), std::invalid_argument);
  const PackedMatrix matrix(Transpose::none, 3, 4, b.data(), 4, nullptr);
  try {
    matrix.multiply(a.data(), 2, 2, c.data(), 4);
    FAIL() << "a leading dimension of A of 2 was taken for rows of 3";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "packed matrix product: leading dimension of A 2 is shorter than its rows of 3");
  }
  EXPECT_THROW(matrix.multiply(a.data(), 2, 3, c.data(), 3), std::invalid_argument);
}

const PackedMatrix::RowKernels bothKernels[] = {PackedMatrix::RowKernels::fastest, PackedMatrix::RowKernels::fixedHeights};

const char* nameOf(PackedMatrix::RowKernels kernels) {
  return kernels == PackedMatrix::RowKernels::fastest ? "fastest kernels" : "kernels of fixed heights";
}

// Every row count from 1 to 70 and a few past the 128-row runs, so each row count reaches the
// one-row path, every padded remainder of the fixed heights, whole runs and runs with a
// remainder, and every row split among 2 and 3 threads; with a narrower last block, rows read
// from and written into larger matrices, with and without bias, through SiLU and not.
TEST(PackedMatrixTest, EveryRowCountMatchesTheSumsWrittenOut) {
  const Shape shapes[] = {
      {300, 27, 300, false, true, 3, 5, 1.0f},  // a block and a narrower one, strided A and C
      {300, 41, 130, true, false, 0, 0, 0.5f},   // one narrow block, dense, transposed, scaled
  };
  std::vector<std::size_t> rowCounts;
  for (std::size_t m = 1; m <= 70; ++m) rowCounts.push_back(m);
  for (const std::size_t m : {120, 127, 128, 129, 136, 255, 256, 257, 300}) rowCounts.push_back(m);
  unsigned seed = 100;
  for (const auto& shape : shapes) {
    const Product product(shape, seed += 3);
    for (const auto kernels : bothKernels) {
      const PackedMatrix matrix = product.pack(kernels);
      for (const std::size_t threads : {1, 2, 3}) {
        const ThreadCount count(threads);
        for (const std::size_t m : rowCounts) {
          SCOPED_TRACE(testing::Message() << m << " of " << shape.m << " rows x" << shape.k << "x" << shape.n << ", "
                                          << nameOf(kernels) << ", " << threads << " threads");
          product.check(matrix, PackedMatrix::Activation::none, m);
          product.check(matrix, PackedMatrix::Activation::silu, m);
          if (testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

// One-row products large enough to be shared out among the threads, their strips meeting
// across blocks: each column against the sum written out.
TEST(PackedMatrixTest, OneRowProductsSharedAmongThreadsMatchTheSumsWrittenOut) {
  const Shape shapes[] = {
      {1, 700, 1100, false, true, 0, 0, 1.0f},
      {1, 513, 777, true, false, 4, 9, 1.0f},
  };
  unsigned seed = 200;
  for (const auto& shape : shapes) {
    const Product product(shape, seed += 3);
    const PackedMatrix matrix = product.pack();
    for (const std::size_t threads : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << shape.k << "x" << shape.n << ", " << threads << " threads");
      const ThreadCount count(threads);
      product.check(matrix);
      product.check(matrix, PackedMatrix::Activation::silu);
    }
  }
}

// Threads multiplying through one matrix at once, each with its own row counts (so kernels are
// made and installed while others run, and the fixed heights' padded remainders differ) and its
// own operands, on a split product and on the caller alone, with both ways of multiplying.
TEST(PackedMatrixConcurrencyTest, ThreadsMultiplyingThroughOneMatrixAtOnceGetTheirOwnProducts) {
  const ThreadCount count(2);
  constexpr std::size_t k = 96, n = 520;
  // One seed for all: the same weights and bias, rows of A of each product's own count.
  std::vector<Product> products;
  for (const std::size_t m : {1, 17, 64, 130, 45, 9}) products.emplace_back(Shape{m, k, n, false, true, 2, 1, 1.0f}, 40);
  for (const auto kernels : bothKernels) {
    SCOPED_TRACE(nameOf(kernels));
    const PackedMatrix matrix = products.front().pack(kernels);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < products.size(); ++i) {
      threads.emplace_back([&matrix, &products, i] {
        for (int round = 0; round < 3; ++round) {
          for (std::size_t rows = products[i].shape.m; rows > 0; rows = rows * 2 / 3) {
            products[i].check(matrix, round == 1 ? PackedMatrix::Activation::silu : PackedMatrix::Activation::none, rows);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
}

}  // namespace packed_matrix_tests
