#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::dsp {

// Generic float vectors of `Width` lanes (4: SSE2 or NEON, 8: AVX2, 16: AVX-512), for kernels
// written once over a lane count and compiled per width with __attribute__((target)), the
// width chosen at run time. One specialisation per width: GCC drops a vector size that depends
// on a template argument. `Integers` is the int32 vector of the same size, for work on the bits
// of the floats (the exponent field, say).
template <int Width>
struct FloatLanes;
template <>
struct FloatLanes<4> {
  using Type = float __attribute__((vector_size(16)));
  using Integers = std::int32_t __attribute__((vector_size(16)));
};
template <>
struct FloatLanes<8> {
  using Type = float __attribute__((vector_size(32)));
  using Integers = std::int32_t __attribute__((vector_size(32)));
};
template <>
struct FloatLanes<16> {
  using Type = float __attribute__((vector_size(64)));
  using Integers = std::int32_t __attribute__((vector_size(64)));
};

// The widest lane count this processor runs kernels of these vectors at, read once: 16 with
// AVX-512, 8 with AVX2 and FMA (their kernels are compiled with target("avx512f") and
// target("avx2,fma")), otherwise 4.
inline int widestFloatLanes() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  static const int lanes = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return 16;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return 8;
    return 4;
  }();
  return lanes;
#else
  return 4;
#endif
}

// One kernel compiled for each lane count, picked by lane count: the widest runs in the
// product, and tests reach every width this processor can run, since the widths' results
// differ (by the order of summation, by fused multiply-adds) and each has its own tails. A
// width this build has no kernel for is null (the 8 and 16 lane kernels exist only on x86).
template <class Function>
struct FloatLanesKernels {
  Function four;
  Function eight;
  Function sixteen;

  // The kernel at `lanes` lanes, or null when this processor or build cannot run it.
  Function withLanes(int lanes) const noexcept {
    if (lanes > widestFloatLanes()) return nullptr;
    switch (lanes) {
      case 4:
        return four;
      case 8:
        return eight;
      case 16:
        return sixteen;
      default:
        return nullptr;
    }
  }
  Function widest() const noexcept { return withLanes(widestFloatLanes()); }
};

// Loads and stores through references: a vector wider than the default target's is never
// passed by value.
template <class Lanes>
[[gnu::always_inline]] inline void loadLanes(const float* values, Lanes& lanes) {
  std::memcpy(&lanes, values, sizeof lanes);
}
template <class Lanes>
[[gnu::always_inline]] inline void storeLanes(float* values, const Lanes& lanes) {
  std::memcpy(values, &lanes, sizeof lanes);
}

// The same for the last `count` values of an array, fewer than a vector holds: the lanes past
// them are `padding` when loading and are dropped when storing, and nothing past the array's
// end is read or written.
template <class Lanes>
[[gnu::always_inline]] inline void loadPartialLanes(const float* values, std::size_t count, float padding, Lanes& lanes) {
  float each[sizeof(Lanes) / sizeof(float)];
  for (std::size_t lane = 0; lane < sizeof each / sizeof(float); ++lane) each[lane] = lane < count ? values[lane] : padding;
  std::memcpy(&lanes, each, sizeof lanes);
}
template <class Lanes>
[[gnu::always_inline]] inline void storePartialLanes(float* values, std::size_t count, const Lanes& lanes) {
  float each[sizeof(Lanes) / sizeof(float)];
  std::memcpy(each, &lanes, sizeof lanes);
  // A test per lane rather than a copy of `count` floats: compilers make it one masked store.
  for (std::size_t lane = 0; lane < sizeof each / sizeof(float); ++lane) {
    if (lane < count) values[lane] = each[lane];
  }
}

}  // namespace platform::dsp
