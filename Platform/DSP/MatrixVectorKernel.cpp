#include "Platform/DSP/MatrixVectorKernel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/DSP/FloatLanes.hpp"

namespace platform::dsp {

namespace {

using detail::MatrixVectorFunction;

// Rows read at once: the plain product's accumulators, and the transposed product's rows added
// into each stretch of y while it sits in a register.
constexpr std::size_t matrixVectorPlainRows = 4;
constexpr std::size_t matrixVectorTransposedRows = 8;
// How far ahead the transposed product prefetches along its rows, in floats.
constexpr std::size_t matrixVectorPrefetchAhead = 512;

template <int Width, class Lanes>
[[gnu::always_inline]] inline float matrixVectorLaneSum(const Lanes& lanes) {
  float each[Width];
  std::memcpy(each, &lanes, sizeof each);
  for (int half = Width / 2; half > 0; half /= 2) {
    for (int l = 0; l < half; ++l) each[l] += each[l + half];
  }
  return each[0];
}

// With beta 0 the old value is never read (it may be anything, NaN included).
[[gnu::always_inline]] inline void matrixVectorResult(float sum, float alpha, float beta, float& target) {
  target = beta == 0.0f ? alpha * sum : alpha * sum + beta * target;
}

// y[r] = alpha * (row r . x) + beta * y[r], four rows at a time, each with its own accumulator,
// prefetching the same stretch of the next four rows.
template <int Width>
[[gnu::always_inline]] inline void matrixVectorPlain(std::size_t rows, std::size_t columns, float alpha, const float* a,
                                                     std::size_t lda, const float* x, float beta, float* y) {
  using Lanes = typename FloatLanes<Width>::Type;
  constexpr std::size_t step = matrixVectorPlainRows;
  std::size_t r = 0;
  for (; r + step <= rows; r += step) {
    const float* a0 = a + r * lda;
    const float* a1 = a0 + lda;
    const float* a2 = a1 + lda;
    const float* a3 = a2 + lda;
    const std::size_t ahead = step * lda;
    Lanes s0{}, s1{}, s2{}, s3{};
    std::size_t c = 0;
    for (; c + Width <= columns; c += Width) {
      Lanes v, w0, w1, w2, w3;
      loadLanes(x + c, v);
      loadLanes(a0 + c, w0);
      loadLanes(a1 + c, w1);
      loadLanes(a2 + c, w2);
      loadLanes(a3 + c, w3);
      __builtin_prefetch(a0 + c + ahead, 0, 0);
      __builtin_prefetch(a1 + c + ahead, 0, 0);
      __builtin_prefetch(a2 + c + ahead, 0, 0);
      __builtin_prefetch(a3 + c + ahead, 0, 0);
      s0 += w0 * v;
      s1 += w1 * v;
      s2 += w2 * v;
      s3 += w3 * v;
    }
    float t0 = matrixVectorLaneSum<Width>(s0), t1 = matrixVectorLaneSum<Width>(s1);
    float t2 = matrixVectorLaneSum<Width>(s2), t3 = matrixVectorLaneSum<Width>(s3);
    for (; c < columns; ++c) {
      t0 += a0[c] * x[c];
      t1 += a1[c] * x[c];
      t2 += a2[c] * x[c];
      t3 += a3[c] * x[c];
    }
    matrixVectorResult(t0, alpha, beta, y[r]);
    matrixVectorResult(t1, alpha, beta, y[r + 1]);
    matrixVectorResult(t2, alpha, beta, y[r + 2]);
    matrixVectorResult(t3, alpha, beta, y[r + 3]);
  }
  for (; r < rows; ++r) {
    const float* row = a + r * lda;
    float sum = 0.0f;
    for (std::size_t c = 0; c < columns; ++c) sum += row[c] * x[c];
    matrixVectorResult(sum, alpha, beta, y[r]);
  }
}

// y = alpha * A^T x + beta * y: y is scaled first, then every block of eight rows is added into
// it stretch by stretch, each stretch of y loaded and stored once per block.
template <int Width>
[[gnu::always_inline]] inline void matrixVectorTransposed(std::size_t rows, std::size_t columns, float alpha, const float* a,
                                                          std::size_t lda, const float* x, float beta, float* y) {
  using Lanes = typename FloatLanes<Width>::Type;
  constexpr std::size_t step = matrixVectorTransposedRows;
  if (beta == 0.0f) {
    std::memset(y, 0, columns * sizeof(float));
  } else if (beta != 1.0f) {
    for (std::size_t c = 0; c < columns; ++c) y[c] *= beta;
  }
  std::size_t r = 0;
  for (; r + step <= rows; r += step) {
    const float* block = a + r * lda;
    float scaled[step];
    Lanes factors[step];
    for (std::size_t i = 0; i < step; ++i) {
      scaled[i] = alpha * x[r + i];
      factors[i] = Lanes{} + scaled[i];
    }
    std::size_t c = 0;
    for (; c + Width <= columns; c += Width) {
      Lanes sum;
      loadLanes(y + c, sum);
      for (std::size_t i = 0; i < step; ++i) {
        Lanes w;
        loadLanes(block + i * lda + c, w);
        __builtin_prefetch(block + i * lda + c + matrixVectorPrefetchAhead, 0, 0);
        sum += w * factors[i];
      }
      storeLanes(y + c, sum);
    }
    for (; c < columns; ++c) {
      float sum = y[c];
      for (std::size_t i = 0; i < step; ++i) sum += block[i * lda + c] * scaled[i];
      y[c] = sum;
    }
  }
  for (; r < rows; ++r) {
    const float* row = a + r * lda;
    const float factor = alpha * x[r];
    for (std::size_t c = 0; c < columns; ++c) y[c] += row[c] * factor;
  }
}

template <int Width>
[[gnu::always_inline]] inline void matrixVectorOnLanes(bool transposed, std::size_t rows, std::size_t columns, float alpha,
                                                       const float* a, std::size_t lda, const float* x, float beta, float* y) {
  if (transposed) {
    matrixVectorTransposed<Width>(rows, columns, alpha, a, lda, x, beta, y);
  } else {
    matrixVectorPlain<Width>(rows, columns, alpha, a, lda, x, beta, y);
  }
}

void matrixVectorPortable(bool transposed, std::size_t rows, std::size_t columns, float alpha, const float* a, std::size_t lda,
                          const float* x, float beta, float* y) {
  matrixVectorOnLanes<4>(transposed, rows, columns, alpha, a, lda, x, beta, y);  // 128-bit vectors: SSE2, NEON
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,fma"))) void matrixVectorAvx2(bool transposed, std::size_t rows, std::size_t columns, float alpha,
                                                          const float* a, std::size_t lda, const float* x, float beta, float* y) {
  matrixVectorOnLanes<8>(transposed, rows, columns, alpha, a, lda, x, beta, y);
}

__attribute__((target("avx512f"))) void matrixVectorAvx512(bool transposed, std::size_t rows, std::size_t columns, float alpha,
                                                           const float* a, std::size_t lda, const float* x, float beta, float* y) {
  matrixVectorOnLanes<16>(transposed, rows, columns, alpha, a, lda, x, beta, y);
}
#endif

// The product is split over the compute threads when it has enough weights for each thread to
// pay for waking it: below that, one core streams it faster than the threads start.
constexpr std::size_t matrixVectorWeightsPerThread = 65536;
// The rows a product is cut at: whole blocks of both forms' rows, so that the plain product's
// values are summed exactly as on one thread.
constexpr std::size_t matrixVectorRowUnit = 8;

// Parts of [0, units) for the compute threads, each at least `grain` units.
std::int64_t matrixVectorGrain(std::size_t unitWeights) {
  return static_cast<std::int64_t>((matrixVectorWeightsPerThread + unitWeights - 1) / unitWeights);
}

std::size_t matrixVectorUnits(std::size_t length, std::size_t unit) { return (length + unit - 1) / unit; }

// y = alpha * A x + beta * y, each thread taking whole blocks of rows and their values of y.
template <MatrixVectorFunction Kernel>
void matrixVectorByRows(std::size_t rows, std::size_t columns, float alpha, const float* a, std::size_t lda, const float* x,
                        float beta, float* y) {
  ComputeThreads::split(static_cast<std::int64_t>(matrixVectorUnits(rows, matrixVectorRowUnit)),
                        matrixVectorGrain(matrixVectorRowUnit * columns), [&](std::int64_t begin, std::int64_t end) {
                          const std::size_t first = static_cast<std::size_t>(begin) * matrixVectorRowUnit;
                          const std::size_t last = std::min(static_cast<std::size_t>(end) * matrixVectorRowUnit, rows);
                          Kernel(false, last - first, columns, alpha, a + first * lda, lda, x, beta, y + first);
                        });
}

// y = alpha * A^T x + beta * y: `parts` bands of A's rows, the first added into y as it is, each
// other one into a sum of its own; those sums are then added into y in order, so that the
// result depends on the part count alone, not on which thread ran what. Each thread streams
// one stretch of A from end to end; a band of y's columns for each thread instead (every row
// read in pieces, no sums to add) measured slower for every width of y up to 8198 (on a busy
// eight-core machine: 1.2 to 2.7 times the time on four threads), and by far where the bands
// come out narrower than a few kilobytes.
template <MatrixVectorFunction Kernel>
void matrixVectorByRowSums(std::size_t parts, std::size_t rows, std::size_t columns, float alpha, const float* a,
                           std::size_t lda, const float* x, float beta, float* y) {
  thread_local std::vector<float> partialSums;
  partialSums.resize((parts - 1) * columns);
  float* const sums = partialSums.data();
  const std::size_t units = matrixVectorUnits(rows, matrixVectorRowUnit);
  ComputeThreads::split(static_cast<std::int64_t>(parts), 1, [&](std::int64_t begin, std::int64_t end) {
    for (auto part = static_cast<std::size_t>(begin); part < static_cast<std::size_t>(end); ++part) {
      const std::size_t first = units * part / parts * matrixVectorRowUnit;
      const std::size_t last = std::min(units * (part + 1) / parts * matrixVectorRowUnit, rows);
      float* const target = part == 0 ? y : sums + (part - 1) * columns;
      Kernel(true, last - first, columns, alpha, a + first * lda, lda, x + first, part == 0 ? beta : 0.0f, target);
    }
  });
  for (std::size_t part = 1; part < parts; ++part) {
    const float* const sum = sums + (part - 1) * columns;
    for (std::size_t c = 0; c < columns; ++c) y[c] += sum[c];
  }
}

// The product on the compute threads when it is large enough to pay, at one vector width.
template <MatrixVectorFunction Kernel>
void matrixVectorOnThreads(bool transposed, std::size_t rows, std::size_t columns, float alpha, const float* a,
                           std::size_t lda, const float* x, float beta, float* y) {
  const std::size_t threads = ComputeThreads::count();
  const std::size_t parts = std::min(threads, rows * columns / matrixVectorWeightsPerThread);
  if (parts < 2) {
    Kernel(transposed, rows, columns, alpha, a, lda, x, beta, y);
  } else if (!transposed) {
    matrixVectorByRows<Kernel>(rows, columns, alpha, a, lda, x, beta, y);
  } else {
    matrixVectorByRowSums<Kernel>(std::min(parts, matrixVectorUnits(rows, matrixVectorRowUnit)), rows, columns, alpha, a, lda,
                                  x, beta, y);
  }
}

#if defined(__x86_64__) || defined(__i386__)
constexpr FloatLanesKernels<MatrixVectorFunction> matrixVectorKernels{
    matrixVectorOnThreads<matrixVectorPortable>, matrixVectorOnThreads<matrixVectorAvx2>, matrixVectorOnThreads<matrixVectorAvx512>};
#else
constexpr FloatLanesKernels<MatrixVectorFunction> matrixVectorKernels{matrixVectorOnThreads<matrixVectorPortable>, nullptr,
                                                                      nullptr};
#endif

}  // namespace

void matrixVectorKernel(bool transposed, std::size_t rows, std::size_t columns, float alpha, const float* a, std::size_t lda,
                        const float* x, float beta, float* y) {
  static const MatrixVectorFunction function = matrixVectorKernels.widest();
  function(transposed, rows, columns, alpha, a, lda, x, beta, y);
}

namespace detail {

MatrixVectorFunction matrixVectorKernelWithLanes(int lanes) noexcept { return matrixVectorKernels.withLanes(lanes); }

}  // namespace detail

}  // namespace platform::dsp
