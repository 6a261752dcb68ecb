// Products through weights laid out once (PackedMatrix) against the sums written out in double:
// shapes across the packed blocks' width, transposed weights, bias, scale and SiLU, rows read from
// and written into larger matrices, on one thread and on several, and several threads
// multiplying through one matrix at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/DSP/PackedMatrix.hpp"
#include "tests/support/RandomValues.hpp"

namespace packed_matrix_tests {

using platform::dsp::ComputeThreads;
using platform::dsp::PackedMatrix;
using platform::dsp::Transpose;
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
        bound.push_back(4e-6 * (magnitude + 1.0));
      }
    }
  }
  std::size_t lda() const { return shape.k + shape.padA; }
  std::size_t ldc() const { return shape.n + shape.padC; }
  std::size_t ldb() const { return shape.transposed ? shape.k : shape.n; }

  PackedMatrix pack() const {
    return PackedMatrix(shape.transposed ? Transpose::transpose : Transpose::none, shape.k, shape.n, b.data(), ldb(),
                        shape.biased ? bias.data() : nullptr, shape.scale);
  }

  // Multiplies through `matrix` into a result whose padding holds a marker, and checks both.
  // SiLU's slope is below 1.1 everywhere, and its exponential adds a few units in the last place.
  void check(const PackedMatrix& matrix, PackedMatrix::Activation activation = PackedMatrix::Activation::none) const {
    constexpr float marker = 12345.0f;
    const bool silu = activation == PackedMatrix::Activation::silu;
    std::vector<float> c(std::max<std::size_t>(1, shape.m * ldc()), marker);
    matrix.multiply(a.data(), shape.m, lda(), c.data(), ldc(), activation);
    for (std::size_t r = 0; r < shape.m; ++r) {
      for (std::size_t q = 0; q < ldc(); ++q) {
        const float value = c[r * ldc() + q];
        if (q >= shape.n) {
          ASSERT_EQ(value, marker) << "padding at row " << r << " column " << q;
          continue;
        }
        const std::size_t at = r * shape.n + q;
        const double want = silu ? expected[at] / (1.0 + std::exp(-expected[at])) : expected[at];
        ASSERT_NEAR(value, want, silu ? 1.1 * bound[at] + 1e-6 * std::fabs(want) : bound[at]) << "row " << r << " column " << q;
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

// Threads multiplying through one matrix at once, each with its own row count (so kernels are
// made while others run) and its own operands, on a split product and on the caller alone.
TEST(PackedMatrixConcurrencyTest, ThreadsMultiplyingThroughOneMatrixAtOnceGetTheirOwnProducts) {
  const ThreadCount count(2);
  constexpr std::size_t k = 96, n = 520;
  // One seed for all: the same weights and bias, rows of A of each product's own count.
  std::vector<Product> products;
  for (const std::size_t m : {1, 17, 64, 130}) products.emplace_back(Shape{m, k, n, false, true, 0, 0, 1.0f}, 40);
  const PackedMatrix matrix = products.front().pack();
  std::vector<std::thread> threads;
  for (const auto& product : products) {
    threads.emplace_back([&matrix, &product] {
      for (int round = 0; round < 3; ++round) product.check(matrix);
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace packed_matrix_tests
