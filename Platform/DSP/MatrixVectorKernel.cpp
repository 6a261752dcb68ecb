#include "Platform/DSP/MatrixVectorKernel.hpp"

#include <cstring>

#include "Platform/DSP/FloatLanes.hpp"

namespace platform::dsp {

namespace {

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

using MatrixVectorFunction = void (*)(bool, std::size_t, std::size_t, float, const float*, std::size_t, const float*, float,
                                      float*);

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

MatrixVectorFunction matrixVectorFunction() {
#if defined(__x86_64__) || defined(__i386__)
  if (widestFloatLanes() == 16) return matrixVectorAvx512;
  if (widestFloatLanes() == 8) return matrixVectorAvx2;
#endif
  return matrixVectorPortable;
}

}  // namespace

void matrixVectorKernel(bool transposed, std::size_t rows, std::size_t columns, float alpha, const float* a, std::size_t lda,
                        const float* x, float beta, float* y) {
  static const MatrixVectorFunction function = matrixVectorFunction();
  function(transposed, rows, columns, alpha, a, lda, x, beta, y);
}

}  // namespace platform::dsp
