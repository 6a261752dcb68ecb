#pragma once

#include <cstddef>

namespace platform::dsp {

// C (rows x `columns`, rows `ldc` apart) += A (rows x k, rows `lda` apart) times a panel of
// weights: a row-major k x `columns` matrix whose rows are `panelStride` floats apart, as
// packed layouts keep their weights (PackedMatrix); float32. Any number of rows, four at a time
// (each four read the panel once): it is meant for one to a few.
//
// The products of one to a few rows of activations with a weight matrix, where the time goes to
// reading the weights from memory once. The panel is read in the order it lies in memory: its
// rows in two halves read side by side, each front to back, with the rows 4 ahead in each half
// prefetched once per cache line (a packed panel's rows are a kilobyte or less: reading eight
// neighbouring rows at once, as the matrix-vector kernel does over long rows, made the reads
// jump about within each page and ran slower; so did four or eight parts). Each stretch of C is
// loaded and stored once per two panel rows. The vector width (AVX-512, AVX2 or 128-bit) is chosen once at run time. Sums are
// taken in another order than a straight loop's, so results agree with it within float32
// rounding.
void panelProduct(std::size_t rows, std::size_t k, std::size_t columns, const float* a, std::size_t lda, const float* panel,
                  std::size_t panelStride, float* c, std::size_t ldc);

}  // namespace platform::dsp
