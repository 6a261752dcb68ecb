// Convolutions large enough that their unfolded columns are made in several blocks (a block
// boundary falls inside an output row), against direct loops over the same numbers.
#include <gtest/gtest.h>

#include "tests/Platform/ML/ModelTestSupport.hpp"

namespace convolution_block_tests {

using namespace ml_test;

namespace {

// Small whole numbers, so every sum below is exact in float32 whatever the order.
std::vector<float> pattern(std::size_t count, int period) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(static_cast<int>(i % static_cast<std::size_t>(period)) - period / 2);
  return values;
}

class ConvolutionBlockTest : public ::testing::Test {
 protected:
  testing_support::TemporaryFolder folder_;
};

}  // namespace

TEST_F(ConvolutionBlockTest, Conv2dOverAWideImageMatchesDirectLoops) {
  // 3x3 taps over 700 x 700 pixels: 4.4 M column values, above the 4 M a block may hold.
  const std::int64_t side = 700;
  const auto x = pattern(static_cast<std::size_t>(side * side), 7);
  const std::vector<float> w = {1, 0, -1, 2, 1, 0, 0, -2, 1};
  ModelWriter writer;
  writer.input("x", f32, {1, 1, side, side})
      .constant("w", f32, {1, 1, 3, 3}, w)
      .op("conv2d", {"x", "w"}, {"y"}, {{"padding", {1, 1, 1, 1}}})
      .output("y", f32, {1, 1, side, side});
  const auto y = predict(*writeAndLoad(writer, folder_.path()), {{"x", array({1, 1, side, side}, x)}}, "y")->floats();
  std::size_t mismatches = 0;
  for (std::int64_t i = 0; i < side; ++i) {
    for (std::int64_t j = 0; j < side; ++j) {
      float expected = 0;
      for (std::int64_t a = 0; a < 3; ++a) {
        for (std::int64_t b = 0; b < 3; ++b) {
          const std::int64_t r = i + a - 1, c = j + b - 1;
          if (r >= 0 && r < side && c >= 0 && c < side) expected += w[static_cast<std::size_t>(a * 3 + b)] * x[static_cast<std::size_t>(r * side + c)];
        }
      }
      mismatches += y[static_cast<std::size_t>(i * side + j)] != expected;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(ConvolutionBlockTest, ConvTranspose1dOverALongSignalMatchesDirectLoops) {
  // 64 taps over 70000 frames: 4.5 M column values.
  const std::int64_t length = 70000, kernel = 64, stride = 3, outLength = (length - 1) * stride + kernel;
  const auto x = pattern(static_cast<std::size_t>(length), 5);
  const auto w = pattern(static_cast<std::size_t>(kernel), 3);
  ModelWriter writer;
  writer.input("x", f32, {1, 1, length})
      .constant("w", f32, {1, 1, kernel}, w)
      .op("conv_transpose1d", {"x", "w"}, {"y"}, {{"stride", stride}})
      .output("y", f32, {1, 1, outLength});
  const auto y = predict(*writeAndLoad(writer, folder_.path()), {{"x", array({1, 1, length}, x)}}, "y")->floats();
  std::vector<float> expected(static_cast<std::size_t>(outLength), 0.0f);
  for (std::int64_t t = 0; t < length; ++t) {
    for (std::int64_t k = 0; k < kernel; ++k) expected[static_cast<std::size_t>(t * stride + k)] += x[static_cast<std::size_t>(t)] * w[static_cast<std::size_t>(k)];
  }
  EXPECT_EQ(y, expected);
}

}  // namespace convolution_block_tests
