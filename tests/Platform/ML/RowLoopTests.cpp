// The row-wise and element-wise ops over rows long enough for their vector loops and tensors
// large enough to be split over the compute threads: values within float32 rounding of the
// same arithmetic in double, and bit for bit the same on one thread and on several.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/Platform/ML/ModelTestSupport.hpp"
#include "tests/support/ComputeThreadCount.hpp"
#include "tests/support/RandomValues.hpp"

namespace row_loop_tests {

using namespace ml_test;

constexpr std::int64_t rows = 48, width = 1030;  // 49440 values: three parts of 16384; rows past 8 lanes with a tail

using testing_support::uniformRandomValues;

// Each op's result for one row of x, in double.
using Reference = std::vector<double> (*)(const float* x, const float* other, std::int64_t n);

std::vector<double> softmaxRow(const float* x, const float*, std::int64_t n) {
  double peak = x[0], total = 0;
  for (std::int64_t j = 0; j < n; ++j) peak = std::max(peak, double(x[j]));
  std::vector<double> y(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) total += y[j] = std::exp(x[j] - peak);
  for (auto& value : y) value /= total;
  return y;
}

std::vector<double> layerNormRow(const float* x, const float*, std::int64_t n) {
  double mean = 0, variance = 0;
  for (std::int64_t j = 0; j < n; ++j) mean += x[j];
  mean /= double(n);
  for (std::int64_t j = 0; j < n; ++j) variance += (x[j] - mean) * (x[j] - mean);
  variance /= double(n);
  std::vector<double> y(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) y[j] = (x[j] - mean) / std::sqrt(variance + 1e-5);
  return y;
}

std::vector<double> siluRow(const float* x, const float*, std::int64_t n) {
  std::vector<double> y(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) y[j] = x[j] / (1.0 + std::exp(-double(x[j])));
  return y;
}

std::vector<double> addRowRow(const float* x, const float* other, std::int64_t n) {
  std::vector<double> y(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) y[j] = double(x[j]) + other[j];
  return y;
}

TEST(RowLoopConcurrencyTest, RowOpsMatchDoubleArithmeticAndGiveTheSameBitsOnAnyThreadCount) {
  struct Case {
    const char* name;
    const char* kind;
    float spread;
    bool withRow;  // a second input: one [width] row broadcast over every row
    Reference reference;
    float tolerance;  // relative, absolute below 1
  };
  const Case cases[] = {
      {"softmax of wide logits", "softmax", 40.0f, false, softmaxRow, 2e-6f},
      {"layer norm", "layer_norm", 3.0f, false, layerNormRow, 2e-5f},
      {"silu through both tails", "silu", 30.0f, false, siluRow, 2e-6f},
      {"add of a broadcast row", "add", 1.0f, true, addRowRow, 1e-7f},
  };
  const auto x = uniformRandomValues(rows * width, 1.0f, 1);
  const auto other = uniformRandomValues(width, 1.0f, 2);
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    std::vector<float> scaled = x;
    for (auto& value : scaled) value *= entry.spread;
    testing_support::TemporaryFolder folder;
    ModelWriter writer;
    writer.input("x", f32, {rows, width});
    std::vector<std::string> inputs = {"x"};
    if (entry.withRow) {
      writer.constant("row", f32, {width}, other);
      inputs.push_back("row");
    }
    writer.op(entry.kind, inputs, {"y"}).output("y", f32, {rows, width});
    auto model = writeAndLoad(writer, folder.path());

    const auto predictOn = [&](std::size_t threads) {
      const testing_support::ComputeThreadCount count(threads);
      return predict(*model, {{"x", array({rows, width}, scaled)}}, "y")->floats();
    };
    const auto alone = predictOn(1);
    const auto shared = predictOn(3);
    EXPECT_EQ(alone, shared);

    for (std::int64_t row = 0; row < rows; row += 7) {
      const auto expected = entry.reference(scaled.data() + row * width, other.data(), width);
      for (std::int64_t j = 0; j < width; ++j) {
        const double value = expected[static_cast<std::size_t>(j)];
        ASSERT_NEAR(alone[static_cast<std::size_t>(row * width + j)], value, entry.tolerance * std::max(1.0, std::fabs(value)))
            << "row " << row << " column " << j;
      }
    }
  }
}

// Batched products (one per attention head) go to the threads a batch at a time: the same
// whole-number results as the sums written out, on one thread and on several.
TEST(RowLoopConcurrencyTest, BatchedProductsGiveTheWrittenOutSumsOnAnyThreadCount) {
  constexpr std::int64_t batch = 8, side = 64;
  std::vector<float> a(batch * side * side), b(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
    b[i] = static_cast<float>(static_cast<int>(i % 5) - 2);
  }
  testing_support::TemporaryFolder folder;
  ModelWriter writer;
  writer.input("a", f32, {batch, side, side})
      .input("b", f32, {batch, side, side})
      .op("matmul", {"a", "b"}, {"y"}, {{"transpose_b", true}})
      .output("y", f32, {batch, side, side});
  auto model = writeAndLoad(writer, folder.path());
  auto run = [&](std::size_t threads) {
    const testing_support::ComputeThreadCount count(threads);
    return predict(*model, {{"a", array({batch, side, side}, a)}, {"b", array({batch, side, side}, b)}}, "y")->floats();
  };
  const auto alone = run(1);
  EXPECT_EQ(run(3), alone);
  for (std::int64_t head = 0; head < batch; head += 3) {
    for (std::int64_t row = 0; row < side; row += 13) {
      for (std::int64_t column = 0; column < side; column += 11) {
        float total = 0;
        for (std::int64_t i = 0; i < side; ++i) total += a[(head * side + row) * side + i] * b[(head * side + column) * side + i];
        EXPECT_EQ(alone[static_cast<std::size_t>((head * side + row) * side + column)], total) << head << " " << row << " " << column;
      }
    }
  }
}

}  // namespace row_loop_tests
