#include "Platform/DSP/PanelProduct.hpp"

#include "Platform/DSP/FloatLanes.hpp"

namespace platform::dsp {

namespace {

// Panel rows read at once, each from its own part of the panel (so each part is read front to
// back, a stream the memory system runs ahead of; rows read side by side would make it jump
// between a few addresses of every page), rows of A taken per pass (their factors and C's
// stretches stay in registers and the level-1 cache), and how many panel rows ahead each
// stream prefetches (4 KB ahead over 256-column panels: 8 rows ahead ran 5 to 15% slower on
// one row and one thread, and no faster on four threads or on two and four rows).
constexpr std::size_t panelProductGroup = 2;
constexpr std::size_t panelProductRowsPerPass = 4;
constexpr std::size_t panelProductAhead = 4;
// Floats per cache line: each line is prefetched once.
constexpr std::size_t panelProductLine = 64 / sizeof(float);

// C's stretch at `column` (`count` values, a vector's worth or fewer) += the `Group` panel rows
// from `weights` on, `spacing` floats apart, times each row's factors.
template <int Width, std::size_t Rows, std::size_t Group, bool Partial, bool Prefetch = true>
[[gnu::always_inline]] inline void panelProductStretch(const float* weights, std::size_t spacing, std::size_t panelStride, std::size_t column,
                                                       std::size_t count,
                                                       const typename FloatLanes<Width>::Type (&factors)[Rows][Group],
                                                       float* c, std::size_t ldc) {
  using Lanes = typename FloatLanes<Width>::Type;
  Lanes w[Group];
  for (std::size_t i = 0; i < Group; ++i) {
    const float* at = weights + i * spacing + column;
    if constexpr (Partial) {
      loadPartialLanes(at, count, 0.0f, w[i]);
    } else {
      loadLanes(at, w[i]);
      if constexpr (Prefetch) __builtin_prefetch(at + panelProductAhead * panelStride, 0, 0);
    }
  }
  for (std::size_t r = 0; r < Rows; ++r) {
    float* to = c + r * ldc + column;
    Lanes sum;
    if constexpr (Partial) loadPartialLanes(to, count, 0.0f, sum);
    else loadLanes(to, sum);
    for (std::size_t i = 0; i < Group; ++i) sum += w[i] * factors[r][i];
    if constexpr (Partial) storePartialLanes(to, count, sum);
    else storeLanes(to, sum);
  }
}

// Panel rows `first`, `first` + `apart`, ... (`Group` of them), over all columns, into `Rows`
// rows of C.
template <int Width, std::size_t Rows, std::size_t Group>
[[gnu::always_inline]] inline void panelProductRows(std::size_t first, std::size_t apart, std::size_t columns, const float* a,
                                                    std::size_t lda, const float* panel, std::size_t panelStride, float* c,
                                                    std::size_t ldc) {
  using Lanes = typename FloatLanes<Width>::Type;
  Lanes factors[Rows][Group];
  for (std::size_t r = 0; r < Rows; ++r) {
    for (std::size_t i = 0; i < Group; ++i) factors[r][i] = Lanes{} + a[r * lda + first + i * apart];
  }
  const float* weights = panel + first * panelStride;
  const std::size_t spacing = apart * panelStride;
  // Two vectors a step, the line they share prefetched once (each, when a vector fills a line).
  constexpr bool everyVector = Width * sizeof(float) >= panelProductLine * sizeof(float);
  std::size_t column = 0;
  for (; column + 2 * Width <= columns; column += 2 * Width) {
    panelProductStretch<Width, Rows, Group, false>(weights, spacing, panelStride, column, Width, factors, c, ldc);
    panelProductStretch<Width, Rows, Group, false, everyVector>(weights, spacing, panelStride, column + Width, Width, factors, c, ldc);
  }
  for (; column + Width <= columns; column += Width) {
    panelProductStretch<Width, Rows, Group, false>(weights, spacing, panelStride, column, Width, factors, c, ldc);
  }
  if (column < columns) {
    panelProductStretch<Width, Rows, Group, true>(weights, spacing, panelStride, column, columns - column, factors, c, ldc);
  }
}

// The panel's k rows as `panelProductGroup` parts read side by side, then the rows past the
// last whole part one by one.
template <int Width, std::size_t Rows>
[[gnu::always_inline]] inline void panelProductPass(std::size_t k, std::size_t columns, const float* a, std::size_t lda,
                                                    const float* panel, std::size_t panelStride, float* c, std::size_t ldc) {
  const std::size_t part = k / panelProductGroup;
  for (std::size_t row = 0; row < part; ++row) {
    panelProductRows<Width, Rows, panelProductGroup>(row, part, columns, a, lda, panel, panelStride, c, ldc);
  }
  for (std::size_t row = part * panelProductGroup; row < k; ++row) {
    panelProductRows<Width, Rows, 1>(row, 0, columns, a, lda, panel, panelStride, c, ldc);
  }
}

template <int Width>
[[gnu::always_inline]] inline void panelProductOnLanes(std::size_t rows, std::size_t k, std::size_t columns, const float* a,
                                                       std::size_t lda, const float* panel, std::size_t panelStride, float* c,
                                                       std::size_t ldc) {
  for (std::size_t row = 0; row < rows; row += panelProductRowsPerPass) {
    const float* from = a + row * lda;
    float* to = c + row * ldc;
    switch (rows - row) {
      case 1: panelProductPass<Width, 1>(k, columns, from, lda, panel, panelStride, to, ldc); break;
      case 2: panelProductPass<Width, 2>(k, columns, from, lda, panel, panelStride, to, ldc); break;
      case 3: panelProductPass<Width, 3>(k, columns, from, lda, panel, panelStride, to, ldc); break;
      default: panelProductPass<Width, 4>(k, columns, from, lda, panel, panelStride, to, ldc); break;
    }
  }
}

using PanelProductFunction = void (*)(std::size_t, std::size_t, std::size_t, const float*, std::size_t, const float*, std::size_t,
                                      float*, std::size_t);

void panelProductPortable(std::size_t rows, std::size_t k, std::size_t columns, const float* a, std::size_t lda,
                          const float* panel, std::size_t panelStride, float* c, std::size_t ldc) {
  panelProductOnLanes<4>(rows, k, columns, a, lda, panel, panelStride, c, ldc);  // 128-bit vectors: SSE2, NEON
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,fma"))) void panelProductAvx2(std::size_t rows, std::size_t k, std::size_t columns, const float* a,
                                                          std::size_t lda, const float* panel, std::size_t panelStride, float* c,
                                                          std::size_t ldc) {
  panelProductOnLanes<8>(rows, k, columns, a, lda, panel, panelStride, c, ldc);
}

__attribute__((target("avx512f"))) void panelProductAvx512(std::size_t rows, std::size_t k, std::size_t columns, const float* a,
                                                           std::size_t lda, const float* panel, std::size_t panelStride,
                                                           float* c, std::size_t ldc) {
  panelProductOnLanes<16>(rows, k, columns, a, lda, panel, panelStride, c, ldc);
}
#endif

PanelProductFunction panelProductFunction() {
#if defined(__x86_64__) || defined(__i386__)
  if (widestFloatLanes() == 16) return panelProductAvx512;
  if (widestFloatLanes() == 8) return panelProductAvx2;
#endif
  return panelProductPortable;
}

}  // namespace

void panelProduct(std::size_t rows, std::size_t k, std::size_t columns, const float* a, std::size_t lda, const float* panel,
                  std::size_t panelStride, float* c, std::size_t ldc) {
  static const PanelProductFunction function = panelProductFunction();
  function(rows, k, columns, a, lda, panel, panelStride, c, ldc);
}

}  // namespace platform::dsp
