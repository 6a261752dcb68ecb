// Products through weights laid out once (PackedMatrix) against the sums written out in double:
// shapes across the packed blocks' width, transposed weights, bias, scale and SiLU, rows read from
// and written into larger matrices, every row count across the kernels' heights and the one-row
// path, both ways of multiplying many rows, on one thread and on several, and several threads
// multiplying through one matrix at once.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/DSP/PackedMatrix.hpp"
#include "tests/support/ComputeThreadCount.hpp"
#include "tests/support/OneDnnPathTest.hpp"
#include "tests/support/PackedProduct.hpp"

namespace packed_matrix_tests {

using platform::dsp::PackedMatrix;
using platform::dsp::Transpose;

using Shape = testing_support::PackedProductShape;
using Product = testing_support::PackedProduct;
using ThreadCount = testing_support::ComputeThreadCount;
using PackedMatrixTest = testing_support::OneDnnPathTest;
using PackedMatrixConcurrencyTest = testing_support::OneDnnPathTest;

TEST_F(PackedMatrixTest, ProductsMatchTheSumsWrittenOutOnAnyThreadCount) {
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

TEST_F(PackedMatrixTest, LeadingDimensionsShorterThanTheRowsAreRefused) {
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
TEST_F(PackedMatrixTest, EveryRowCountMatchesTheSumsWrittenOut) {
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

// Products of one to four rows large enough to be shared out among the threads, their strips
// meeting across blocks, in the layout this processor's kernels ask for and in 64-column panels
// (the other processors' layout: plain rows or panels): each column against the sum written
// out.
TEST_F(PackedMatrixTest, FewRowProductsSharedAmongThreadsMatchTheSumsWrittenOutInEitherLayout) {
  const Shape shapes[] = {
      {4, 700, 1100, false, true, 0, 0, 1.0f},
      {4, 513, 777, true, false, 4, 9, 1.0f},
      {3, 640, 8198, false, true, 0, 3, 1.0f},  // the joint's logits: a last block of 6 columns
  };
  unsigned seed = 200;
  for (const auto& shape : shapes) {
    const Product product(shape, seed += 3);
    for (const auto layout : {PackedMatrix::Layout::kernels, PackedMatrix::Layout::panelsOf64}) {
      const PackedMatrix matrix = product.pack(PackedMatrix::RowKernels::fastest, layout);
      for (const std::size_t threads : {1, 2, 3, 4}) {
        const ThreadCount count(threads);
        for (std::size_t rows = 1; rows <= shape.m; ++rows) {
          SCOPED_TRACE(testing::Message() << rows << " rows x" << shape.k << "x" << shape.n << ", "
                                          << (layout == PackedMatrix::Layout::kernels ? "the kernels' layout" : "64-column panels")
                                          << ", " << threads << " threads");
          product.check(matrix, PackedMatrix::Activation::none, rows);
          product.check(matrix, PackedMatrix::Activation::silu, rows);
          if (testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

// Threads multiplying through one matrix at once, each with its own row counts (so kernels are
// made and installed while others run, and the fixed heights' padded remainders differ) and its
// own operands, on a split product and on the caller alone, with both ways of multiplying.
TEST_F(PackedMatrixConcurrencyTest, ThreadsMultiplyingThroughOneMatrixAtOnceGetTheirOwnProducts) {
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
