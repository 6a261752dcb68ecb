/*
 * Checks vector normalisation, log-sum-exp and the matrix-vector product on inputs small enough to
 * work out by hand. The tests share no state and call the functions directly. Results are compared
 * exactly where float arithmetic gives them exactly, and with a tolerance where rounding enters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Tessaro/Diarizer/Offline/Utils/VDSPOperations.hpp"

namespace vdsp_operations_tests {

namespace ops = tessaro::VDSPOperations;
using Vector = std::vector<float>;

TEST(VDSPOperationsTest, NormalizeKeepsEmptyAndZeroAndScalesToUnitLength) {
  EXPECT_EQ(ops::l2Normalize({}), Vector{});
  EXPECT_EQ(ops::l2Normalize({0, 0, 0}), (Vector{0, 0, 0}));
  const auto unit = ops::l2Normalize({3, 4});
  ASSERT_EQ(unit.size(), 2u);
  EXPECT_FLOAT_EQ(unit[0], 0.6f);
  EXPECT_FLOAT_EQ(unit[1], 0.8f);
  // Below the 1e-12 floor the vector is scaled by 1e12 and stays short.
  EXPECT_NEAR(ops::l2Normalize({1e-13f})[0], 0.1f, 1e-6f);
  // The NaN spreads to element 0, itself a plain 1, because the norm is built from all elements.
  EXPECT_TRUE(std::isnan(ops::l2Normalize({1, std::nanf("")})[0]));
}

TEST(VDSPOperationsTest, LogSumExpTakesTheMaximumOutFirst) {
  // A sum over no terms is 0, and its logarithm is minus infinity.
  EXPECT_EQ(ops::logSumExp(std::vector<float>{}), -std::numeric_limits<float>::infinity());
  EXPECT_NEAR(ops::logSumExp(std::vector<float>{0, 0}), 0.6931472f, 1e-6f);
  // exp(1000) overflows a float; with the maximum taken out the result is 1000 + ln(1 + 1) =
  // 1000.6931.
  EXPECT_NEAR(ops::logSumExp(std::vector<float>{1000, 1000}), 1000.6931f, 1e-3f);
  EXPECT_NEAR(ops::logSumExp(std::vector<float>{-1000, 0}), 0.0f, 1e-6f);
}

TEST(VDSPOperationsTest, MatrixVectorProductThroughBlas) {
  EXPECT_EQ(ops::matrixVectorMultiply({}, {1, 2, 3}), Vector{});
  // Two rows of width 0 still give two results, both empty sums.
  EXPECT_EQ(ops::matrixVectorMultiply({{}, {}}, {}), (Vector{0, 0}));
  EXPECT_EQ(ops::matrixVectorMultiply({{1, 2}, {3, 4}}, {1, 1}), (Vector{3, 7}));
  EXPECT_EQ(ops::matrixVectorMultiply({{1, 0, 2}}, {2, 5, 0.5f}), (Vector{3}));
}

TEST(VDSPOperationsTest, MismatchedShapesAreRefusedBeforeAnythingIsRead) {
  const struct {
    std::vector<Vector> matrix;
    Vector vector;
  } cases[] = {
      {{{1, 2}, {3, 4}}, {1}},        // vector shorter than the rows
      {{{1, 2}, {3, 4}}, {1, 1, 1}},  // vector longer
      {{{1, 2}, {3}}, {1, 1}},        // a short row
      {{{1, 2}, {3, 4, 5}}, {1, 1}},  // a long row
      {{{}, {1}}, {}},                // rows of 0 and 1
  };
  for (const auto& c : cases) EXPECT_THROW(ops::matrixVectorMultiply(c.matrix, c.vector), std::invalid_argument);
}

}  // namespace vdsp_operations_tests
