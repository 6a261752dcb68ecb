// The few-row product over a panel of weights (PanelProduct) against the sums written out in
// double, at every vector width this processor runs: every row count through two passes of
// four, panels whose sums fit in the registers (whole vectors, up to 64 and 256 columns) and
// panels read in two parts with the rows past them, columns past the last whole vector, rows
// wider than the panel, and C added onto.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "Platform/DSP/PanelProduct.hpp"
#include "tests/support/OneDnnPathTest.hpp"
#include "tests/support/RandomValues.hpp"

namespace panel_product_tests {

using platform::dsp::panelProduct;
using platform::dsp::detail::PanelProductFunction;
using platform::dsp::detail::panelProductWithLanes;
using testing_support::uniformRandomValues;
using PanelProductTest = testing_support::OneDnnPathTest;

struct Case {
  std::size_t k, columns, panelStride, lda, ldc;
};

// k odd and even, below a part of two; columns short of, at and past whole vectors of 4, 8 and
// 16; the packed layouts' panels of 64 and 256 columns (rows of 64 floats apart and of 256),
// and whole vectors too wide for the registers at some row counts (48, 128).
const Case cases[] = {{1, 3, 3, 1, 3},         {2, 16, 16, 2, 16},       {37, 45, 64, 40, 50},     {64, 256, 256, 64, 300},
                      {9, 7, 20, 12, 7},       {33, 64, 64, 33, 64},     {40, 64, 64, 41, 70},     {17, 32, 32, 17, 40},
                      {21, 48, 48, 22, 48},    {19, 128, 128, 19, 130},  {130, 256, 256, 131, 256}, {25, 24, 40, 25, 24},
                      {11, 70, 70, 11, 70}};

// The product's panel and C at their exact sizes (the panel ends with its last row's last
// column), so that under AddressSanitizer a read past either fails.
void checkProduct(PanelProductFunction product, const Case& shape, std::size_t rows, unsigned seed) {
  const auto a = uniformRandomValues(rows * shape.lda, 1.0f, seed);
  const auto panel = uniformRandomValues((shape.k - 1) * shape.panelStride + shape.columns, 1.0f, seed + 1);
  const auto start = uniformRandomValues(rows * shape.ldc, 1.0f, seed + 2);
  std::vector<float> c = start;
  product(rows, shape.k, shape.columns, a.data(), shape.lda, panel.data(), shape.panelStride, c.data(), shape.ldc);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t q = 0; q < shape.ldc; ++q) {
      const std::size_t at = r * shape.ldc + q;
      if (q >= shape.columns) {
        ASSERT_EQ(c[at], start[at]) << "past the columns at row " << r << " column " << q;
        continue;
      }
      // Each term is below 1 in magnitude: float32 rounding of the sum stays within 1e-6 per term.
      double want = start[at];
      for (std::size_t i = 0; i < shape.k; ++i) want += double(a[r * shape.lda + i]) * panel[i * shape.panelStride + q];
      ASSERT_NEAR(c[at], want, 1e-6 * double(shape.k + 1)) << "row " << r << " column " << q;
    }
  }
}

// Every width this processor runs, narrowest first.
std::vector<std::pair<int, PanelProductFunction>> runnableWidths() {
  std::vector<std::pair<int, PanelProductFunction>> widths;
  for (const int lanes : {4, 8, 16}) {
    if (const PanelProductFunction product = panelProductWithLanes(lanes)) widths.emplace_back(lanes, product);
  }
  return widths;
}

TEST_F(PanelProductTest, SumsOverThePanelAreAddedOntoEveryRowOfCAtEveryWidth) {
  const auto widths = runnableWidths();
  ASSERT_FALSE(widths.empty()) << "no width of the product runs here";
  for (const auto& [lanes, product] : widths) {
    unsigned seed = 1;
    for (const auto& shape : cases) {
      for (std::size_t rows = 1; rows <= 9; ++rows) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes, " << rows << " rows, k " << shape.k << ", " << shape.columns
                                        << " columns");
        checkProduct(product, shape, rows, seed);
        seed += 3;
      }
    }
  }
}

TEST_F(PanelProductTest, TheProductRunsTheWidestWidth) {
  const auto widths = runnableWidths();
  ASSERT_FALSE(widths.empty());
  // A shape through both of the widest kernel's paths, compared value for value.
  for (const Case& shape : {Case{33, 64, 64, 33, 64}, Case{37, 45, 64, 40, 50}}) {
    const auto a = uniformRandomValues(2 * shape.lda, 1.0f, 5);
    const auto panel = uniformRandomValues(shape.k * shape.panelStride, 1.0f, 6);
    std::vector<float> widest(2 * shape.ldc, 0.5f), chosen = widest;
    widths.back().second(2, shape.k, shape.columns, a.data(), shape.lda, panel.data(), shape.panelStride, widest.data(), shape.ldc);
    panelProduct(2, shape.k, shape.columns, a.data(), shape.lda, panel.data(), shape.panelStride, chosen.data(), shape.ldc);
    EXPECT_EQ(chosen, widest) << shape.columns << " columns";
  }
}

}  // namespace panel_product_tests
