#include "Platform/DSP/PanelProduct.hpp"

#include "Platform/DSP/FloatLanes.hpp"

#include <bit>

namespace platform::dsp {

namespace {

// Panel rows read at once, each from its own part of the panel (so each part is read front to
// back, a stream the memory system runs ahead of; rows read side by side would make it jump
// between a few addresses of every page), and rows of A taken per pass (their factors and C's
// stretches stay in registers and the level-1 cache).
constexpr std::size_t panelProductGroup = 2;
constexpr std::size_t panelProductRowsPerPass = 4;
// How far ahead of its reads each stream prefetches, in floats: 4 KB, four rows of a 256-column
// panel (eight rows there ran 5 to 15% slower on one row and one thread, and no faster on four
// threads or on two and four rows), sixteen of a 64-column one.
constexpr std::size_t panelProductAhead = 4096 / sizeof(float);
// Floats per cache line: each line is prefetched once.
constexpr std::size_t panelProductLine = 64 / sizeof(float);
// Vectors of sums a pass may keep in registers across a whole panel: half of AVX-512's 32
// registers, the other half left for the rows' factors and the weights; half of AVX2's 16
// (and of SSE's; NEON's 32 would hold more).
template <int Width>
constexpr std::size_t panelProductRegisterSums = Width == 16 ? 16 : 8;

// C's stretch at `column` (`count` values, a vector's worth or fewer) += the `Group` panel rows
// from `weights` on, `spacing` floats apart, times each row's factors.
template <int Width, std::size_t Rows, std::size_t Group, bool Partial, bool Prefetch = true>
[[gnu::always_inline]] inline void panelProductStretch(const float* weights, std::size_t spacing, std::size_t column,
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
      if constexpr (Prefetch) __builtin_prefetch(at + panelProductAhead, 0, 0);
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
    panelProductStretch<Width, Rows, Group, false>(weights, spacing, column, Width, factors, c, ldc);
    panelProductStretch<Width, Rows, Group, false, everyVector>(weights, spacing, column + Width, Width, factors, c, ldc);
  }
  for (; column + Width <= columns; column += Width) {
    panelProductStretch<Width, Rows, Group, false>(weights, spacing, column, Width, factors, c, ldc);
  }
  if (column < columns) {
    panelProductStretch<Width, Rows, Group, true>(weights, spacing, column, columns - column, factors, c, ldc);
  }
}

// The whole panel, `Vectors` vectors wide, into `Rows` rows of C: the panel read front to back
// as one stream, each row of C's sums kept in registers from the first panel row to the last.
template <int Width, std::size_t Rows, std::size_t Vectors>
[[gnu::always_inline]] inline void panelProductInRegisters(std::size_t k, const float* a, std::size_t lda, const float* panel,
                                                           std::size_t panelStride, float* c, std::size_t ldc) {
  using Lanes = typename FloatLanes<Width>::Type;
  Lanes sums[Rows][Vectors] = {};
  for (std::size_t i = 0; i < k; ++i) {
    const float* weights = panel + i * panelStride;
    Lanes factors[Rows];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < Rows; ++r) factors[r] = Lanes{} + a[r * lda + i];
#pragma GCC unroll 16
    for (std::size_t v = 0; v < Vectors; ++v) {
      Lanes w;
      loadLanes(weights + v * Width, w);
      if ((v * Width) % panelProductLine == 0) __builtin_prefetch(weights + v * Width + panelProductAhead, 0, 0);
#pragma GCC unroll 4
      for (std::size_t r = 0; r < Rows; ++r) sums[r][v] += w * factors[r];
    }
  }
#pragma GCC unroll 4
  for (std::size_t r = 0; r < Rows; ++r) {
#pragma GCC unroll 16
    for (std::size_t v = 0; v < Vectors; ++v) {
      Lanes sum;
      loadLanes(c + r * ldc + v * Width, sum);
      sum += sums[r][v];
      storeLanes(c + r * ldc + v * Width, sum);
    }
  }
}

// The panel through panelProductInRegisters when it is `vectors` whole vectors wide and its
// sums for `Rows` rows fit in the registers (one instance per width that does); false, having
// done nothing, otherwise.
template <int Width, std::size_t Rows, std::size_t Vectors = 1>
[[gnu::always_inline]] inline bool panelProductTryRegisters(std::size_t vectors, std::size_t k, const float* a, std::size_t lda,
                                                            const float* panel, std::size_t panelStride, float* c,
                                                            std::size_t ldc) {
  if constexpr (Rows * Vectors > panelProductRegisterSums<Width>) {
    return false;
  } else {
    if (vectors != Vectors) return panelProductTryRegisters<Width, Rows, Vectors + 1>(vectors, k, a, lda, panel, panelStride, c, ldc);
    panelProductInRegisters<Width, Rows, Vectors>(k, a, lda, panel, panelStride, c, ldc);
    return true;
  }
}

// Whether a panel of `vectors` whole vectors goes through the registers for `Rows` rows: in one
// pass when the sums fit, and from three rows on also in stretches, one pass each, that do
// (over 256-column panels with AVX-512, one to four rows, 21 MB of weights on one thread: 1.5
// times the speed of the two-part reading at four rows, 1.1 at three, but 0.85 at two, whose
// two passes of 128 columns each read every other half of a kilobyte).
template <int Width, std::size_t Rows>
constexpr bool panelProductReadsInRegisters(std::size_t vectors) {
  return Rows * vectors <= panelProductRegisterSums<Width> || Rows >= 3;
}

// The whole panel through the registers, in stretches as wide as their sums fit in.
template <int Width, std::size_t Rows>
[[gnu::always_inline]] inline void panelProductByStretches(std::size_t k, std::size_t columns, const float* a, std::size_t lda,
                                                           const float* panel, std::size_t panelStride, float* c,
                                                           std::size_t ldc) {
  constexpr std::size_t widest = std::bit_floor(panelProductRegisterSums<Width> / Rows);
  std::size_t column = 0;
  for (; column + widest * Width < columns; column += widest * Width) {
    panelProductInRegisters<Width, Rows, widest>(k, a, lda, panel + column, panelStride, c + column, ldc);
  }
  panelProductTryRegisters<Width, Rows>((columns - column) / Width, k, a, lda, panel + column, panelStride, c + column, ldc);
}

// The panel's k rows into `Rows` rows of C: through the registers where that pays; else as
// `panelProductGroup` parts read side by side, then the rows past the last whole part one by
// one.
template <int Width, std::size_t Rows>
[[gnu::always_inline]] inline void panelProductPass(std::size_t k, std::size_t columns, const float* a, std::size_t lda,
                                                    const float* panel, std::size_t panelStride, float* c, std::size_t ldc) {
  if (columns % Width == 0 && panelProductReadsInRegisters<Width, Rows>(columns / Width)) {
    panelProductByStretches<Width, Rows>(k, columns, a, lda, panel, panelStride, c, ldc);
    return;
  }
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

using detail::PanelProductFunction;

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

constexpr FloatLanesKernels<PanelProductFunction> panelProductKernels{panelProductPortable, panelProductAvx2, panelProductAvx512};
#else
constexpr FloatLanesKernels<PanelProductFunction> panelProductKernels{panelProductPortable, nullptr, nullptr};
#endif

}  // namespace

void panelProduct(std::size_t rows, std::size_t k, std::size_t columns, const float* a, std::size_t lda, const float* panel,
                  std::size_t panelStride, float* c, std::size_t ldc) {
  static const PanelProductFunction function = panelProductKernels.widest();
  function(rows, k, columns, a, lda, panel, panelStride, c, ldc);
}

namespace detail {

PanelProductFunction panelProductWithLanes(int lanes) noexcept { return panelProductKernels.withLanes(lanes); }

}  // namespace detail

}  // namespace platform::dsp
