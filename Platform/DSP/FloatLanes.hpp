#pragma once

#include <cstring>

namespace platform::dsp {

// Generic float vectors of `Width` lanes (4: SSE2 or NEON, 8: AVX2, 16: AVX-512), for kernels
// written once over a lane count and compiled per width with __attribute__((target)), the
// width chosen at run time. One specialisation per width: GCC drops a vector size that depends
// on a template argument.
template <int Width>
struct FloatLanes;
template <>
struct FloatLanes<4> {
  using Type = float __attribute__((vector_size(16)));
};
template <>
struct FloatLanes<8> {
  using Type = float __attribute__((vector_size(32)));
};
template <>
struct FloatLanes<16> {
  using Type = float __attribute__((vector_size(64)));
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

}  // namespace platform::dsp
