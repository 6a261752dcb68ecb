#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "Platform/DSP/MatrixVectorKernel.hpp"
#include "tests/support/ComputeThreadCount.hpp"
#include "tests/support/RandomValues.hpp"

namespace matrix_vector_kernel_tests {

using platform::dsp::detail::MatrixVectorFunction;
using platform::dsp::detail::matrixVectorKernelWithLanes;

namespace {

struct Case {
  std::size_t rows, columns, lda;
  float alpha, beta;
};

// Every shape around the kernel's blocks (rows by fours and eights, columns by vector widths
// of 4, 8 and 16, with tails), rows stored beyond their length, alpha and beta other than 1
// and 0; and products on both sides of the size at which the kernel splits over threads, with
// row counts that do and do not fill the threads' bands of rows.
const Case cases[] = {{1, 1, 1, 1.0f, 0.0f},         {3, 5, 5, 1.0f, 0.0f},        {4, 16, 16, 1.0f, 1.0f},
                      {7, 13, 17, 0.5f, 2.0f},       {8, 31, 40, 1.0f, 0.0f},      {9, 33, 33, -1.5f, 1.0f},
                      {17, 64, 80, 1.0f, 0.25f},     {255, 256, 256, 1.0f, 1.0f},  {640, 641, 700, 1.0f, 1.0f},
                      {2560, 640, 640, 1.0f, 0.0f},  {33, 8198, 8198, 1.0f, 0.0f}, {300, 2100, 2111, 0.5f, -1.0f},
                      {1003, 300, 301, -2.0f, 0.0f}, {19, 4100, 4103, 1.0f, 0.5f}};

// Every width this processor runs, narrowest first.
std::vector<std::pair<int, MatrixVectorFunction>> runnableWidths() {
  std::vector<std::pair<int, MatrixVectorFunction>> widths;
  for (const int lanes : {4, 8, 16}) {
    if (const MatrixVectorFunction kernel = matrixVectorKernelWithLanes(lanes)) widths.emplace_back(lanes, kernel);
  }
  return widths;
}

using ThreadCount = testing_support::ComputeThreadCount;

// The inputs of one case at their exact sizes (A ends with its last row's last value), so that
// under AddressSanitizer a read past any of them fails; y with beta 0 is all NaN, never read.
struct Operands {
  Operands(const Case& shape, bool transposed)
      : inner(transposed ? shape.rows : shape.columns),
        outer(transposed ? shape.columns : shape.rows),
        a(testing_support::uniformRandomValues((shape.rows - 1) * shape.lda + shape.columns, 1.0f, 7)),
        x(testing_support::uniformRandomValues(inner, 1.0f, 8)),
        before(shape.beta == 0.0f ? std::vector<float>(outer, NAN) : testing_support::uniformRandomValues(outer, 1.0f, 9)) {}

  std::vector<float> run(MatrixVectorFunction kernel, const Case& shape, bool transposed) const {
    std::vector<float> y = before;
    kernel(transposed, shape.rows, shape.columns, shape.alpha, a.data(), shape.lda, x.data(), shape.beta, y.data());
    return y;
  }

  std::size_t inner, outer;
  std::vector<float> a, x, before;
};

// The product in double precision, and how far a float32 result may be from it: sums run in
// another order than a straight loop's (and split over threads), so each value may be off by
// the rounding of its sum: at most (terms + 2) float epsilons of the terms' magnitudes.
struct Reference {
  std::vector<double> expected, bound;
};

Reference reference(const Operands& operands, const Case& shape, bool transposed) {
  Reference result;
  for (std::size_t o = 0; o < operands.outer; ++o) {
    double sum = 0.0, magnitude = 0.0;
    for (std::size_t i = 0; i < operands.inner; ++i) {
      const float weight = transposed ? operands.a[i * shape.lda + o] : operands.a[o * shape.lda + i];
      const double term = static_cast<double>(weight) * operands.x[i];
      sum += term;
      magnitude += std::fabs(term);
    }
    const double old = shape.beta == 0.0f ? 0.0 : static_cast<double>(shape.beta) * operands.before[o];
    result.expected.push_back(shape.alpha * sum + old);
    result.bound.push_back((static_cast<double>(operands.inner) + 2.0) * FLT_EPSILON *
                           (std::fabs(shape.alpha) * magnitude + std::fabs(old)));
  }
  return result;
}

std::string describe(const Case& shape, bool transposed) {
  return testing::PrintToString(shape.rows) + "x" + testing::PrintToString(shape.columns) + " lda " +
         testing::PrintToString(shape.lda) + " alpha " + testing::PrintToString(shape.alpha) + " beta " +
         testing::PrintToString(shape.beta) + (transposed ? " transposed" : "");
}

}  // namespace

// The public kernel runs the widest width: its values are that width's bit for bit. The plain
// product's values at each narrower width differ from them (its sums are cut into other lane
// counts and fused differently) within rounding, so a kernel that ran a narrower width would
// be seen; the transposed product's may not differ, and are only compared with the widest's.
TEST(MatrixVectorKernelTest, EveryWidthUpToTheWidestRunsAndTheKernelRunsTheWidest) {
  const auto widths = runnableWidths();
  ASSERT_FALSE(widths.empty());
  EXPECT_EQ(widths.front().first, 4);  // the portable width runs everywhere
  EXPECT_EQ(matrixVectorKernelWithLanes(32), nullptr);
  const Case shape{37, 45, 47, 0.5f, 2.0f};
  for (const bool transposed : {false, true}) {
    SCOPED_TRACE(describe(shape, transposed));
    const Operands operands(shape, transposed);
    std::vector<float> y = operands.before;
    platform::dsp::matrixVectorKernel(transposed, shape.rows, shape.columns, shape.alpha, operands.a.data(), shape.lda,
                                      operands.x.data(), shape.beta, y.data());
    const auto widest = operands.run(widths.back().second, shape, transposed);
    EXPECT_EQ(y, widest);
    if (transposed) continue;
    const Reference wanted = reference(operands, shape, transposed);
    for (auto narrower = widths.begin(); narrower + 1 != widths.end(); ++narrower) {
      SCOPED_TRACE(std::to_string(narrower->first) + " lanes");
      const auto values = operands.run(narrower->second, shape, transposed);
      EXPECT_NE(values, widest);
      for (std::size_t o = 0; o < operands.outer; ++o) {
        ASSERT_NEAR(values[o], widest[o], 2.0 * wanted.bound[o]) << "at " << o;
      }
    }
  }
}

// Each case at every width and on one to four threads, against the product in double
// precision.
TEST(MatrixVectorKernelConcurrentTest, ProductsAtEveryWidthAndThreadCountMatchADoublePrecisionReference) {
  const auto widths = runnableWidths();
  for (const Case& shape : cases) {
    for (const bool transposed : {false, true}) {
      const Operands operands(shape, transposed);
      const Reference wanted = reference(operands, shape, transposed);
      for (const auto& [lanes, kernel] : widths) {
        for (std::size_t threads = 1; threads <= 4; ++threads) {
          SCOPED_TRACE(describe(shape, transposed) + ", " + std::to_string(lanes) + " lanes, " + std::to_string(threads) +
                       " threads");
          const ThreadCount count(threads);
          const auto y = operands.run(kernel, shape, transposed);
          for (std::size_t o = 0; o < operands.outer; ++o) {
            ASSERT_NEAR(y[o], wanted.expected[o], wanted.bound[o]) << "at " << o;
          }
        }
      }
    }
  }
}

// The threads never share a sum: a product split over threads gives the same values on every
// call, and the plain product, whose threads take their own values of y, the same as on one
// thread.
TEST(MatrixVectorKernelConcurrentTest, SplitProductsAreTheSameOnEveryCall) {
  const auto kernel = runnableWidths().back().second;
  for (const Case& shape : {Case{640, 641, 700, 1.0f, 1.0f}, Case{33, 8198, 8198, 1.0f, 0.0f}, Case{2560, 640, 640, 1.0f, 0.5f}}) {
    for (const bool transposed : {false, true}) {
      const Operands operands(shape, transposed);
      std::vector<float> alone;
      {
        const ThreadCount count(1);
        alone = operands.run(kernel, shape, transposed);
      }
      for (std::size_t threads = 2; threads <= 4; ++threads) {
        SCOPED_TRACE(describe(shape, transposed) + ", " + std::to_string(threads) + " threads");
        const ThreadCount count(threads);
        const auto first = operands.run(kernel, shape, transposed);
        for (int repeat = 0; repeat < 3; ++repeat) EXPECT_EQ(operands.run(kernel, shape, transposed), first);
        if (!transposed) {
          EXPECT_EQ(first, alone);
        }
      }
    }
  }
}

}  // namespace matrix_vector_kernel_tests
