#include "Platform/DSP/Half.hpp"

#include <bit>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace platform::dsp {

namespace {

// All ones when `condition` holds, else zero: selects by masking keep the loops branch-free.
constexpr std::uint32_t mask(bool condition) noexcept { return 0u - static_cast<std::uint32_t>(condition); }

constexpr std::uint32_t select(bool condition, std::uint32_t whenTrue, std::uint32_t whenFalse) noexcept {
  return (whenTrue & mask(condition)) | (whenFalse & ~mask(condition));
}

}  // namespace

// Both directions compute every candidate result and pick one by masking, with no branches,
// so the bulk loops vectorise.
std::uint16_t floatToHalf(float value) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t magnitude = bits & 0x7fffffffu;

  // Normal halves: rebias the exponent (127 -> 15, i.e. subtract 112 << 23 modulo 2^32) and
  // round the 13 dropped mantissa bits to nearest even; a carry out of the mantissa bumps the
  // exponent, up to infinity for 65520 and above.
  const std::uint32_t normal = (magnitude + 0xc8000fffu + ((magnitude >> 13) & 1u)) >> 13;

  // Subnormal halves (|x| < 2^-14): adding 0.5 leaves |x| in units of 2^-24 in the low
  // mantissa bits, rounded to nearest even by the addition itself.
  const float aligned = std::bit_cast<float>(magnitude) + 0.5f;
  const std::uint32_t subnormal = std::bit_cast<std::uint32_t>(aligned) - 0x3f000000u;

  // Beyond the half range: infinity, or a NaN that keeps its top payload bits and is made
  // quiet so it never turns into infinity.
  const std::uint32_t special = 0x7c00u | (mask(magnitude > 0x7f800000u) & (0x0200u | ((magnitude >> 13) & 0x03ffu)));

  const std::uint32_t result =
      select(magnitude >= 0x47800000u, special, select(magnitude < 0x38800000u, subnormal, normal));
  return static_cast<std::uint16_t>(sign | result);
}

float halfToFloat(std::uint16_t half) noexcept {
  const std::uint32_t bits = half;
  const std::uint32_t sign = (bits & 0x8000u) << 16;
  const std::uint32_t magnitude = bits & 0x7fffu;
  const std::uint32_t shifted = magnitude << 13;
  const std::uint32_t normal = shifted + (112u << 23);           // rebias 15 -> 127
  const std::uint32_t special = shifted | 0x7f800000u;            // infinity and NaN
  // Zero and subnormals: exactly mantissa x 2^-24.
  const std::uint32_t small = std::bit_cast<std::uint32_t>(static_cast<float>(magnitude) * 0x1p-24f);
  const std::uint32_t result = select(magnitude >= 0x7c00u, special, select(magnitude < 0x0400u, small, normal));
  return std::bit_cast<float>(sign | result);
}

namespace {

void floatToHalfPortable(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

void halfToFloatPortable(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

#if defined(__x86_64__)
// The processor's own conversion (F16C), eight values at a time: it rounds to nearest even and
// keeps NaNs quiet with their sign and top payload bits, as the portable code does. Chosen at
// run time, so the same binary runs on processors without it.
bool hasF16C() noexcept {
  // F16C is read from CPUID leaf 1 directly: clang 14's __builtin_cpu_supports has no "f16c".
  static const bool present = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __builtin_cpu_supports("avx") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
  }();
  return present;
}

__attribute__((target("avx,f16c"))) void floatToHalfF16C(const float* source, std::uint16_t* destination,
                                                           std::size_t count) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), halves);
  }
  floatToHalfPortable(source + i, destination + i, count - i);
}

__attribute__((target("avx,f16c"))) void halfToFloatF16C(const std::uint16_t* source, float* destination,
                                                           std::size_t count) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i))));
  }
  halfToFloatPortable(source + i, destination + i, count - i);
}
#endif

}  // namespace

void floatToHalf(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
#if defined(__x86_64__)
  if (hasF16C()) return floatToHalfF16C(source, destination, count);
#endif
  floatToHalfPortable(source, destination, count);
}

void halfToFloat(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
#if defined(__x86_64__)
  if (hasF16C()) return halfToFloatF16C(source, destination, count);
#endif
  halfToFloatPortable(source, destination, count);
}

}  // namespace platform::dsp
