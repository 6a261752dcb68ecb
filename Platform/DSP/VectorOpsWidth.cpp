#include "Platform/DSP/VectorOpsWidth.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/DSP/FloatLanes.hpp"

namespace platform::dsp::detail {

namespace {

using VectorOpsCall = VectorOpsWidth::Call;
using VectorOpsOperation = VectorOpsWidth::Operation;

// Whole vectors are read and written directly; the last, partial one through a local copy
// (`present` below a vector's lanes), so that nothing past the arrays is touched. In the loops
// over whole vectors `present` is the constant lane count and the choice folds away.
template <class Lanes>
[[gnu::always_inline]] inline void vectorOpsLoad(const float* values, std::size_t present, float padding, Lanes& lanes) {
  if (present == sizeof(Lanes) / sizeof(float)) {
    loadLanes(values, lanes);
  } else {
    loadPartialLanes(values, present, padding, lanes);
  }
}

template <class Lanes>
[[gnu::always_inline]] inline void vectorOpsStore(float* values, std::size_t present, const Lanes& lanes) {
  if (present == sizeof(Lanes) / sizeof(float)) {
    storeLanes(values, lanes);
  } else {
    storePartialLanes(values, present, lanes);
  }
}

// Calls `step(at, present)` for each vector of `count` floats, the last one possibly partial.
template <int Width, class Step>
[[gnu::always_inline]] inline void vectorOpsWalk(std::size_t count, const Step& step) {
  std::size_t at = 0;
  for (; at + Width <= count; at += Width) step(at, std::size_t{Width});
  if (at < count) step(at, count - at);
}

// e^x by range reduction to r in [-ln 2 / 2, ln 2 / 2], a degree-6 polynomial for e^r and 2^n
// built in the exponent bits. Inputs are clamped to where 2^n stays a normal float; NaN
// passes the clamps (every comparison with it is false) and comes out NaN. Where the target
// has fused multiply-adds the compiler contracts the polynomial into them, which only rounds
// less.
template <int Width>
[[gnu::always_inline]] inline void vectorOpsExp(const typename FloatLanes<Width>::Type& input,
                                                typename FloatLanes<Width>::Type& result) {
  using Lanes = typename FloatLanes<Width>::Type;
  using Integers = typename FloatLanes<Width>::Integers;
  const Lanes highest = Lanes{} + 88.3762626647949f;
  const Lanes lowest = Lanes{} + -87.3365447504019f;
  Lanes x = input > highest ? highest : input;
  x = x < lowest ? lowest : x;
  const Lanes roundingShift = Lanes{} + 12582912.0f;  // 1.5 * 2^23: adding it rounds to a whole number
  const Lanes n = (x * 1.44269504088896341f + roundingShift) - roundingShift;
  Lanes r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  Lanes p = Lanes{} + 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const Integers bits = (__builtin_convertvector(n, Integers) + 127) << 23;
  result = p * reinterpret_cast<Lanes>(bits);  // the same bits, read as floats
}

// The reductions: how one vector of values is taken into a running vector of results, how two
// results merge (lanes with lanes, then floats with floats), the value a result starts from,
// and the value that pads a partial vector without changing the result.
template <class Lanes>
struct VectorOpsTotal {
  float start = 0.0f;
  float padding = 0.0f;
  [[gnu::always_inline]] void take(Lanes& total, const Lanes& values) const { total += values; }
  template <class T>
  [[gnu::always_inline]] void merge(T& total, const T& other) const {
    total += other;
  }
};

// NaN never takes the place of a number (it compares false), but may stand where nothing else
// was larger.
template <class Lanes>
struct VectorOpsLargest {
  float start = -std::numeric_limits<float>::infinity();
  float padding = -std::numeric_limits<float>::infinity();
  [[gnu::always_inline]] void take(Lanes& largest, const Lanes& values) const {
    largest = values > largest ? values : largest;
  }
  template <class T>
  [[gnu::always_inline]] void merge(T& largest, const T& other) const {
    largest = other > largest ? other : largest;
  }
};

// Squares of the deviations from `mean`, summed; padding with the mean adds nothing.
template <class Lanes>
struct VectorOpsSquaredDeviation {
  float mean;
  float start = 0.0f;
  float padding = mean;
  Lanes centre = Lanes{} + mean;
  [[gnu::always_inline]] void take(Lanes& total, const Lanes& values) const {
    const Lanes deviation = values - centre;
    total += deviation * deviation;
  }
  template <class T>
  [[gnu::always_inline]] void merge(T& total, const T& other) const {
    total += other;
  }
};

// The lanes of a result merged into one float: halves of the vector merged as vectors down to
// four lanes, then those four.
template <int Width, class Reduction>
[[gnu::always_inline]] inline float vectorOpsFold(const typename FloatLanes<Width>::Type& lanes, const Reduction& reduction) {
  if constexpr (Width == 4) {
    float each[Width];
    std::memcpy(each, &lanes, sizeof each);
    reduction.merge(each[0], each[2]);
    reduction.merge(each[1], each[3]);
    reduction.merge(each[0], each[1]);
    return each[0];
  } else {
    typename FloatLanes<Width / 2>::Type low, high;
    std::memcpy(&low, &lanes, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char*>(&lanes) + sizeof low, sizeof high);
    reduction.merge(low, high);
    return vectorOpsFold<Width / 2>(low, reduction);
  }
}

// Four vectors at a time into four results, so that consecutive vectors do not wait on each
// other's additions, then one at a time, the last one padded.
template <int Width, class Reduction>
[[gnu::always_inline]] inline float vectorOpsReduce(const float* values, std::size_t count, const Reduction& reduction) {
  using Lanes = typename FloatLanes<Width>::Type;
  Lanes first = Lanes{} + reduction.start, second = first, third = first, fourth = first;
  Lanes next0, next1, next2, next3;
  std::size_t at = 0;
  for (; at + 4 * Width <= count; at += 4 * Width) {
    loadLanes(values + at, next0);
    loadLanes(values + at + Width, next1);
    loadLanes(values + at + 2 * Width, next2);
    loadLanes(values + at + 3 * Width, next3);
    reduction.take(first, next0);
    reduction.take(second, next1);
    reduction.take(third, next2);
    reduction.take(fourth, next3);
  }
  vectorOpsWalk<Width>(count - at, [&](std::size_t from, std::size_t present) __attribute__((always_inline)) {
    vectorOpsLoad(values + at + from, present, reduction.padding, next0);
    reduction.take(first, next0);
  });
  reduction.merge(first, second);
  reduction.merge(third, fourth);
  reduction.merge(first, third);
  return vectorOpsFold<Width>(first, reduction);
}

// The exponentials and their total in one pass; the total of a partial vector is taken from
// what was just written, padded with zeros.
template <int Width>
[[gnu::always_inline]] inline float vectorOpsShiftedExponentials(const VectorOpsCall& call) {
  using Lanes = typename FloatLanes<Width>::Type;
  const Lanes shift = Lanes{} + call.value;
  Lanes total{};
  vectorOpsWalk<Width>(call.count, [&](std::size_t at, std::size_t present) __attribute__((always_inline)) {
    Lanes x, exponentials;
    vectorOpsLoad(call.source + at, present, 0.0f, x);
    x -= shift;
    vectorOpsExp<Width>(x, exponentials);
    vectorOpsStore(call.destination + at, present, exponentials);
    if (present < Width) loadPartialLanes(call.destination + at, present, 0.0f, exponentials);
    total += exponentials;
  });
  return vectorOpsFold<Width>(total, VectorOpsTotal<Lanes>{});
}

template <int Width>
[[gnu::always_inline]] inline void vectorOpsSilu(const VectorOpsCall& call) {
  using Lanes = typename FloatLanes<Width>::Type;
  vectorOpsWalk<Width>(call.count, [&](std::size_t at, std::size_t present) __attribute__((always_inline)) {
    Lanes x, exponentials;
    vectorOpsLoad(call.source + at, present, 0.0f, x);
    const Lanes negated = -x;
    vectorOpsExp<Width>(negated, exponentials);
    x = x / (1.0f + exponentials);
    vectorOpsStore(call.destination + at, present, x);
  });
}

// The last pass of normalize: centred, scaled to unit variance, times the scale and plus the
// offset where given, written once.
template <int Width, bool Scaled, bool Offset>
[[gnu::always_inline]] inline void vectorOpsStandardize(const VectorOpsCall& call, float mean, float inverse) {
  using Lanes = typename FloatLanes<Width>::Type;
  const Lanes centre = Lanes{} + mean;
  const Lanes factor = Lanes{} + inverse;
  vectorOpsWalk<Width>(call.count, [&](std::size_t at, std::size_t present) __attribute__((always_inline)) {
    Lanes x, scale, offset;
    vectorOpsLoad(call.source + at, present, 0.0f, x);
    x = (x - centre) * factor;
    if constexpr (Scaled) {
      vectorOpsLoad(call.scale + at, present, 0.0f, scale);
      x *= scale;
    }
    if constexpr (Offset) {
      vectorOpsLoad(call.offset + at, present, 0.0f, offset);
      x += offset;
    }
    vectorOpsStore(call.destination + at, present, x);
  });
}

template <int Width>
[[gnu::always_inline]] inline void vectorOpsNormalize(const VectorOpsCall& call) {
  using Lanes = typename FloatLanes<Width>::Type;
  if (call.count == 0) return;
  const auto count = static_cast<float>(call.count);
  const float mean = vectorOpsReduce<Width>(call.source, call.count, VectorOpsTotal<Lanes>{}) / count;
  const float variance = vectorOpsReduce<Width>(call.source, call.count, VectorOpsSquaredDeviation<Lanes>{mean}) / count;
  const float inverse = 1.0f / std::sqrt(variance + call.value);
  if (call.scale != nullptr && call.offset != nullptr) {
    vectorOpsStandardize<Width, true, true>(call, mean, inverse);
  } else if (call.scale != nullptr) {
    vectorOpsStandardize<Width, true, false>(call, mean, inverse);
  } else if (call.offset != nullptr) {
    vectorOpsStandardize<Width, false, true>(call, mean, inverse);
  } else {
    vectorOpsStandardize<Width, false, false>(call, mean, inverse);
  }
}

template <int Width>
[[gnu::always_inline]] inline float vectorOpsRun(const VectorOpsCall& arguments) {
  using Lanes = typename FloatLanes<Width>::Type;
  // A copy the arrays' stores cannot reach, so that the loops keep its fields in registers.
  const VectorOpsCall call = arguments;
  switch (call.operation) {
    case VectorOpsOperation::sum:
      return vectorOpsReduce<Width>(call.source, call.count, VectorOpsTotal<Lanes>{});
    case VectorOpsOperation::maximum:
      return vectorOpsReduce<Width>(call.source, call.count, VectorOpsLargest<Lanes>{});
    case VectorOpsOperation::shiftedExponentials:
      return vectorOpsShiftedExponentials<Width>(call);
    case VectorOpsOperation::silu:
      vectorOpsSilu<Width>(call);
      return 0.0f;
    case VectorOpsOperation::normalize:
      vectorOpsNormalize<Width>(call);
      return 0.0f;
  }
  return 0.0f;
}

float vectorOpsPortable(const VectorOpsCall& call) noexcept {
  return vectorOpsRun<4>(call);  // 128-bit vectors: SSE2, NEON
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,fma"))) float vectorOpsAvx2(const VectorOpsCall& call) noexcept { return vectorOpsRun<8>(call); }

__attribute__((target("avx512f"))) float vectorOpsAvx512(const VectorOpsCall& call) noexcept {
  return vectorOpsRun<16>(call);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
constexpr FloatLanesKernels<VectorOpsWidth::Kernel> vectorOpsKernels{vectorOpsPortable, vectorOpsAvx2, vectorOpsAvx512};
#else
constexpr FloatLanesKernels<VectorOpsWidth::Kernel> vectorOpsKernels{vectorOpsPortable, nullptr, nullptr};
#endif

}  // namespace

std::optional<VectorOpsWidth> VectorOpsWidth::withLanes(int lanes) noexcept {
  const Kernel kernel = vectorOpsKernels.withLanes(lanes);
  if (kernel == nullptr) return std::nullopt;
  return VectorOpsWidth(lanes, kernel);
}

VectorOpsWidth VectorOpsWidth::widestSupported() noexcept {
  const int lanes = widestFloatLanes();
  return VectorOpsWidth(lanes, vectorOpsKernels.withLanes(lanes));
}

}  // namespace platform::dsp::detail
