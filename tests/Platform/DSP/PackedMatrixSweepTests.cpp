// Products through weights laid out once (PackedMatrix) swept across the kernels' boundaries,
// against the sums written out in double. Inner dimensions and widths at, one below and one
// above 16, 64 and 256 (k = n among them: a source and a destination of one shape), 1 x 1 and
// the widths of the real networks; each at every row count across the few-row strips, the
// fixed heights and their padded remainders, whole 128-row runs and runs with a remainder; both
// ways of multiplying many rows, one thread and four. Transposed weights, bias, a scale, SiLU
// and rows read from and written into larger matrices take turns through the cases, so that
// each is met, and left out, at every boundary. Then many matrices multiplied in turn on one
// thread, more than the thread keeps oneDNN's memory objects for.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Platform/DSP/PackedMatrix.hpp"
#include "tests/support/ComputeThreadCount.hpp"
#include "tests/support/OneDnnPathTest.hpp"
#include "tests/support/PackedProduct.hpp"

namespace packed_matrix_sweep_tests {

using platform::dsp::PackedMatrix;
using testing_support::ComputeThreadCount;
using testing_support::PackedProduct;
using testing_support::PackedProductShape;

using Activation = PackedMatrix::Activation;
using RowKernels = PackedMatrix::RowKernels;

// The few-row strips (1 to 4), the fixed heights' padded remainders (5 to 9, 16, 31 to 33), a
// 128-row run and one row either side, and several runs with a remainder.
constexpr std::size_t rowCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 31, 32, 33, 127, 128, 129, 300};
constexpr std::size_t mostRows = 300;

struct Case {
  std::size_t index;  // in the table: picks the options and the operands' seed
  PackedProductShape shape;
};

void PrintTo(const Case& c, std::ostream* out) {
  const auto& s = c.shape;
  *out << "k " << s.k << ", n " << s.n << (s.transposed ? ", transposed" : "") << (s.biased ? ", with bias" : "") << ", scale "
       << s.scale << ", A padded by " << s.padA << ", C by " << s.padC;
}

// A case of inner dimension k and width n; the options turn with the case's place in the table
// at periods of 2, 3, 4 and 5, so any run of cases over one boundary has each both ways.
Case caseAt(std::size_t index, std::size_t k, std::size_t n) {
  const std::size_t turn = index % 5;
  return {index, {mostRows, k, n, index % 2 == 1, index % 3 != 1, turn == 1 || turn == 3 ? std::size_t{3} : 0,
                  turn >= 3 ? std::size_t{5} : 0, index % 4 == 3 ? -0.75f : 1.0f}};
}

std::vector<Case> sweptCases() {
  std::vector<std::pair<std::size_t, std::size_t>> sizes{{1, 1}};
  for (const std::size_t edge : {16, 64, 256}) {
    for (std::size_t k = edge - 1; k <= edge + 1; ++k) {
      for (std::size_t n = edge - 1; n <= edge + 1; ++n) sizes.emplace_back(k, n);
    }
  }
  // Across the edges, and the real networks' widths (their k kept modest, for the time the
  // sums written out take under the sanitizers).
  const std::pair<std::size_t, std::size_t> more[] = {{16, 256}, {256, 16}, {65, 257}, {257, 63},  {255, 64},
                                                      {256, 640}, {64, 1024}, {40, 2560}, {16, 8198}};
  sizes.insert(sizes.end(), std::begin(more), std::end(more));
  std::vector<Case> cases;
  for (const auto& [k, n] : sizes) cases.push_back(caseAt(cases.size(), k, n));
  return cases;
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
  return std::string("k").append(std::to_string(info.param.shape.k)).append("_n").append(std::to_string(info.param.shape.n));
}

const char* nameOf(RowKernels kernels) {
  return kernels == RowKernels::fastest ? "fastest kernels" : "kernels of fixed heights";
}

using PackedMatrixSweepTest = testing_support::OneDnnPathTestWithParam<Case>;

// SiLU takes every other row count, starting with the case's own turn.
TEST_P(PackedMatrixSweepTest, EveryRowCountOnBothKernelsAndThreadCountsMatchesTheSumsWrittenOut) {
  const Case& c = GetParam();
  const PackedProduct product(c.shape, 1000 + 10 * static_cast<unsigned>(c.index));
  for (const auto kernels : {RowKernels::fastest, RowKernels::fixedHeights}) {
    const PackedMatrix matrix = product.pack(kernels);
    for (const std::size_t threads : {1, 4}) {
      const ComputeThreadCount count(threads);
      for (std::size_t i = 0; i < std::size(rowCounts); ++i) {
        const Activation activation = (c.index + i) % 2 == 1 ? Activation::silu : Activation::none;
        SCOPED_TRACE(testing::Message() << rowCounts[i] << " rows, " << nameOf(kernels) << ", " << threads << " threads"
                                        << (activation == Activation::silu ? ", through SiLU" : ""));
        product.check(matrix, activation, rowCounts[i]);
        if (HasFatalFailure()) return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, PackedMatrixSweepTest, testing::ValuesIn(sweptCases()), caseName);

using PackedMatrixInterleavingTest = testing_support::OneDnnPathTest;

// Products through several matrices in turn on one thread, at random row counts: the thread's
// oneDNN memory objects (32 per argument) meet more shapes than they hold, and each call's
// arguments must keep their own objects over their own data while others are made and dropped.
// Half the matrices multiply many rows through kernels of fixed heights, half through the
// fastest.
TEST_F(PackedMatrixInterleavingTest, ManyMatricesInTurnOnOneThreadGetTheirOwnProducts) {
  const ComputeThreadCount count(1);
  constexpr std::size_t most = 128;
  const PackedProductShape shapes[] = {
      {most, 40, 64, false, true, 0, 0, 1.0f}, {most, 40, 48, false, false, 0, 0, 1.0f},
      {most, 40, 56, true, true, 2, 0, 1.0f},  {most, 40, 40, false, true, 0, 3, 1.0f},
      {most, 64, 64, true, false, 0, 0, 0.5f},
  };
  std::vector<PackedProduct> products;
  std::vector<std::unique_ptr<PackedMatrix>> matrices;
  for (const auto kernels : {RowKernels::fastest, RowKernels::fixedHeights}) {
    for (const auto& shape : shapes) {
      products.emplace_back(shape, 3000 + 10 * static_cast<unsigned>(products.size()));
      matrices.push_back(std::unique_ptr<PackedMatrix>(new PackedMatrix(products.back().pack(kernels))));
    }
  }
  std::mt19937 random(17);
  std::uniform_int_distribution<std::size_t> which(0, matrices.size() - 1), rows(5, most);
  for (int call = 0; call < 3000; ++call) {
    const std::size_t i = which(random), m = rows(random);
    SCOPED_TRACE(testing::Message() << "product " << call << ": " << m << " rows through matrix " << i << ", k "
                                    << products[i].shape.k << ", n " << products[i].shape.n);
    products[i].check(*matrices[i], call % 3 == 0 ? Activation::silu : Activation::none, m);
    if (HasFatalFailure()) return;
  }
}

}  // namespace packed_matrix_sweep_tests
