// The few-row product over a panel of weights (PanelProduct) against the sums written out in
// double: every row count through two passes of four, panel rows in two parts and the rows past
// them, columns past the last whole vector, rows wider than the panel, and C added onto.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Platform/DSP/PanelProduct.hpp"
#include "tests/support/OneDnnPathTest.hpp"
#include "tests/support/RandomValues.hpp"

namespace panel_product_tests {

using platform::dsp::panelProduct;
using testing_support::uniformRandomValues;
using PanelProductTest = testing_support::OneDnnPathTest;

TEST_F(PanelProductTest, SumsOverThePanelAreAddedOntoEveryRowOfC) {
  struct Case {
    std::size_t k, columns, panelStride, lda, ldc;
  };
  // k odd and even, below a part of two; columns short of, at and past whole vectors of 4, 8, 16.
  const Case cases[] = {{1, 3, 3, 1, 3}, {2, 16, 16, 2, 16}, {37, 45, 64, 40, 50}, {64, 256, 256, 64, 300}, {9, 7, 20, 12, 7}};
  unsigned seed = 1;
  for (const auto& shape : cases) {
    for (std::size_t rows = 1; rows <= 9; ++rows) {
      SCOPED_TRACE(testing::Message() << rows << " rows, k " << shape.k << ", " << shape.columns << " columns");
      const auto a = uniformRandomValues(rows * shape.lda, 1.0f, seed++);
      const auto panel = uniformRandomValues(shape.k * shape.panelStride, 1.0f, seed++);
      const auto start = uniformRandomValues(rows * shape.ldc, 1.0f, seed++);
      std::vector<float> c = start;
      panelProduct(rows, shape.k, shape.columns, a.data(), shape.lda, panel.data(), shape.panelStride, c.data(), shape.ldc);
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
  }
}

}  // namespace panel_product_tests
