#pragma once

#include <cstddef>
#include <vector>

#include "Platform/DSP/PackedMatrix.hpp"

namespace testing_support {

// The shape and options of one product through weights laid out once (PackedMatrix).
struct PackedProductShape {
  std::size_t m, k, n;
  bool transposed;
  bool biased;
  std::size_t padA, padC;  // leading dimensions beyond the rows
  float scale;
};

// The operands of one product (random, from `seed`) and the product written out in double,
// with the bound of its float32 rounding (a multiple of the sum of the terms' magnitudes).
struct PackedProduct {
  PackedProductShape shape;
  std::vector<float> a, b, bias;
  std::vector<double> expected, bound;

  PackedProduct(const PackedProductShape& shape, unsigned seed);

  std::size_t lda() const { return shape.k + shape.padA; }
  std::size_t ldc() const { return shape.n + shape.padC; }
  std::size_t ldb() const { return shape.transposed ? shape.k : shape.n; }

  platform::dsp::PackedMatrix pack(platform::dsp::PackedMatrix::RowKernels kernels = platform::dsp::PackedMatrix::RowKernels::fastest,
                                   platform::dsp::PackedMatrix::Layout layout = platform::dsp::PackedMatrix::Layout::kernels) const;

  // Multiplies the first `rows` rows of A (all by default) through `matrix` into a result whose
  // padding, and whose rows past those, hold a marker, and checks all of it with GoogleTest
  // assertions (the first wrong value ends the check).
  void check(const platform::dsp::PackedMatrix& matrix,
             platform::dsp::PackedMatrix::Activation activation = platform::dsp::PackedMatrix::Activation::none,
             std::size_t rows = std::size_t(-1)) const;

  // Checks the first `rows` rows of a result `c` (rows `ldc` apart) made some other way against
  // the sums, through `activation`; the columns past n are not read.
  void expectRows(const float* c, std::size_t rows, std::size_t ldc, platform::dsp::PackedMatrix::Activation activation) const;
};

}  // namespace testing_support
