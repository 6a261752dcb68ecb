#pragma once

#include <cstddef>

namespace platform::dsp {

// C (rows x `columns`, rows `ldc` apart) += A (rows x k, rows `lda` apart) times a panel of
// weights: a row-major k x `columns` matrix whose rows are `panelStride` floats apart, as
// packed layouts keep their weights (PackedMatrix); float32. Any number of rows, four at a time
// (each four read the panel once): it is meant for one to a few.
//
// The products of one to a few rows of activations with a weight matrix, where the time goes to
// reading the weights from memory once. The panel is read in the order it lies in memory, with
// the lines a fixed number of bytes ahead prefetched once each. A panel whose sums for every
// row of a pass fit in the vector registers (64 columns on four rows, 256 on one, with
// AVX-512) is read front to back as one stream, its sums kept in registers from its first row
// to its last and added onto C once. A wider panel is read in two halves side by side, each
// front to back (a packed panel's rows are a kilobyte or less: reading eight neighbouring rows
// at once, as the matrix-vector kernel does over long rows, made the reads jump about within
// each page and ran slower; so did four or eight parts), each stretch of C loaded and stored
// once per two panel rows. The vector width (AVX-512, AVX2 or 128-bit) is chosen once at run
// time. Sums are taken in another order than a straight loop's, so results agree with it
// within float32 rounding.
void panelProduct(std::size_t rows, std::size_t k, std::size_t columns, const float* a, std::size_t lda, const float* panel,
                  std::size_t panelStride, float* c, std::size_t ldc);

namespace detail {

// panelProduct at one vector width: 4 lanes (128-bit vectors), 8 (AVX2 with FMA) or 16
// (AVX-512); null when this processor (or this build) cannot run that width. The product runs
// the widest; tests reach every width through here.
using PanelProductFunction = void (*)(std::size_t rows, std::size_t k, std::size_t columns, const float* a, std::size_t lda,
                                      const float* panel, std::size_t panelStride, float* c, std::size_t ldc);
PanelProductFunction panelProductWithLanes(int lanes) noexcept;

}  // namespace detail

}  // namespace platform::dsp
