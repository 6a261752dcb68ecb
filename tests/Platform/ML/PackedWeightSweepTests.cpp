// The model ops that multiply through weights laid out at load, across the product kernels'
// boundaries, against sums written out here in double: a matmul on constant weights (with and
// without bias, transposed or not, through SiLU or not) and an lstm, whose input weights are
// laid out, at inner dimensions and widths of 64, 256 and 1024 (k = n among them: a source and
// a destination of one shape) and at row counts through the few-row strips, the fixed heights'
// remainders and past a 128-row run. One model per case takes every row count.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "tests/Platform/ML/LstmRecurrence.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"
#include "tests/support/ComputeThreadCount.hpp"
#include "tests/support/OneDnnPathTest.hpp"
#include "tests/support/PackedProduct.hpp"
#include "tests/support/ProductTolerance.hpp"
#include "tests/support/RandomValues.hpp"

namespace packed_weight_sweep_tests {

using namespace ml_test;
using platform::dsp::PackedMatrix;
using testing_support::ComputeThreadCount;
using testing_support::uniformRandomValues;

constexpr std::int64_t rowCounts[] = {1, 4, 5, 8, 33, 129};
constexpr std::int64_t mostRows = 129;

// A product's inner dimension and width; the matmul's options turn from case to case (the
// lstm's weights are transposed and biased in every case).
struct Size {
  std::int64_t k, n;
  bool transposed, biased, silu;
};

const Size sizes[] = {{64, 64, false, true, false}, {256, 256, true, true, true}, {256, 1024, false, false, true}};

std::string nameOf(const testing::TestParamInfo<Size>& info) {
  return std::string("k").append(std::to_string(info.param.k)).append("_n").append(std::to_string(info.param.n));
}

void PrintTo(const Size& size, std::ostream* out) { *out << "k " << size.k << ", n " << size.n; }

using PackedWeightSweepTest = testing_support::OneDnnPathTestWithParam<Size>;

// ---- matmul ----------------------------------------------------------------------------------

// y = matmul(x, w[, bias]), through silu or not, with w and the bias constants; x takes any
// row count up to mostRows.
ModelWriter matmulModel(const testing_support::PackedProduct& product, bool silu) {
  const auto& s = product.shape;
  const auto k = static_cast<std::int64_t>(s.k), n = static_cast<std::int64_t>(s.n);
  ModelWriter writer;
  writer.input("x", f32, {1, k}, {{1, mostRows}, {k, k}});
  writer.constant("w", f32, s.transposed ? Shape{n, k} : Shape{k, n}, product.b);
  std::vector<std::string> operands{"x", "w"};
  if (s.biased) {
    writer.constant("bias", f32, {n}, product.bias);
    operands.push_back("bias");
  }
  writer.op("matmul", operands, {"product"}, {{"transpose_b", s.transposed}});
  writer.op(silu ? "silu" : "identity", {"product"}, {"y"});
  return writer.output("y", f32, {1, n}, {{1, mostRows}, {n, n}});
}

TEST_P(PackedWeightSweepTest, MatmulOnConstantWeightsGivesTheSumsWrittenOutAtEveryRowCount) {
  const Size size = GetParam();
  const bool silu = size.silu;
  const testing_support::PackedProduct product({static_cast<std::size_t>(mostRows), static_cast<std::size_t>(size.k),
                                                static_cast<std::size_t>(size.n), size.transposed, size.biased, 0, 0, 1.0f},
                                               500);
  testing_support::TemporaryFolder folder;
  const auto model = writeAndLoad(matmulModel(product, silu), folder.path());
  for (const std::size_t threads : {1, 4}) {
    const ComputeThreadCount count(threads);
    for (const std::int64_t rows : rowCounts) {
      SCOPED_TRACE(testing::Message() << rows << " rows, " << threads << " threads");
      const std::vector<float> x(product.a.begin(), product.a.begin() + rows * size.k);
      const auto y = predict(*model, {{"x", array({rows, size.k}, x)}}, "y")->floats();
      ASSERT_EQ(y.size(), static_cast<std::size_t>(rows * size.n));
      product.expectRows(y.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(size.n),
                         silu ? PackedMatrix::Activation::silu : PackedMatrix::Activation::none);
      if (HasFatalFailure()) return;
    }
  }
}

// ---- lstm ------------------------------------------------------------------------------------

// An lstm whose input weights W [4H, I] are a product of k = I, n = 4H (transposed) laid out at
// load. Weights are scaled by the sums' lengths so the gates stay where sigmoid and tanh are not
// flat, and the recurrence is contracting.
LstmRecurrence recurrenceOf(const Size& size) {
  const std::int64_t hidden = size.n / 4;
  return {size.k, hidden, uniformRandomValues(static_cast<std::size_t>(size.n * size.k), 2.0f / std::sqrt(float(size.k)), 21),
          uniformRandomValues(static_cast<std::size_t>(size.n * hidden), 0.5f / float(hidden), 22),
          uniformRandomValues(static_cast<std::size_t>(size.n), 0.5f, 23)};
}

TEST_P(PackedWeightSweepTest, LstmWithLaidOutInputWeightsGivesTheRecurrenceWrittenOutAtEveryFrameCount) {
  const LstmRecurrence recurrence = recurrenceOf(GetParam());
  testing_support::TemporaryFolder folder;
  const auto model = writeAndLoad(recurrence.model(f32, 1, mostRows), folder.path());
  const auto x = uniformRandomValues(static_cast<std::size_t>(mostRows * recurrence.inputs), 1.0f, 24);
  // Fewer frames are the first frames of the longest sequence, and their outputs its first.
  const auto want = recurrence.expected(x, mostRows);
  const auto hidden = static_cast<std::size_t>(recurrence.hidden);
  for (const std::int64_t steps : rowCounts) {
    SCOPED_TRACE(testing::Message() << steps << " frames");
    const std::vector<float> frames(x.begin(), x.begin() + steps * recurrence.inputs);
    const auto y = predict(*model, {{"x", array({steps, 1, recurrence.inputs}, frames)}}, "y")->floats();
    ASSERT_EQ(y.size(), static_cast<std::size_t>(steps) * hidden);
    for (std::size_t i = 0; i < y.size(); ++i) {
      ASSERT_NEAR(y[i], want.h[i], want.bound[i]) << "frame " << i / hidden << " unit " << i % hidden;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, PackedWeightSweepTest, testing::ValuesIn(sizes), nameOf);

}  // namespace packed_weight_sweep_tests
