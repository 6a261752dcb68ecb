#pragma once

#include <cstddef>

namespace platform::dsp {

// C (rows x `columns`, rows `ldc` apart) += A (rows x k, rows `lda` apart) times a panel of
// weights: a row-major k x `columns` matrix whose rows are `panelStride` floats apart, as
// packed layouts keep their weights (PackedMatrix); float32. Any number of rows, four at a time
// (each four read the panel once): it is meant for one to a few.
//
// The products of one to a few rows of activations with a weight matrix, where the time goes to
// reading the weights from memory once: eight rows of the panel are read at a time, front to
// back, each stretch of C's rows loaded and stored once per eight, and the rows 16 ahead are
// prefetched (a panel's rows are short, a kilobyte or less, too short for the processor's own
// prefetcher to run ahead of a read across them). The vector width (AVX-512, AVX2 or 128-bit)
// is chosen once at run time. Sums are taken in another order than a straight loop's, so
// results agree with it within float32 rounding.
void panelProduct(std::size_t rows, std::size_t k, std::size_t columns, const float* a, std::size_t lda, const float* panel,
                  std::size_t panelStride, float* c, std::size_t ldc);

}  // namespace platform::dsp
