#include "Platform/DSP/Half.hpp"

#include <bit>

namespace platform::dsp {

// Branch-light forms (selects rather than early returns) so the bulk loops vectorise.
std::uint16_t floatToHalf(float value) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t magnitude = bits & 0x7fffffffu;

  // NaN: keep the top payload bits and force the quiet bit so the result is never infinity.
  const std::uint32_t nanBits = 0x7e00u | ((magnitude >> 13) & 0x03ffu);

  // Normal halves: rebias the exponent (127 -> 15) and round the 13 dropped mantissa bits to
  // nearest even; a carry out of the mantissa correctly bumps the exponent, up to infinity.
  const std::uint32_t rebiased = magnitude - (112u << 23);
  const std::uint32_t roundedNormal = (rebiased + 0x0fffu + ((rebiased >> 13) & 1u)) >> 13;

  // Subnormal halves (|x| < 2^-14): align the mantissa with its implicit bit to the 2^-24 unit
  // and round to nearest even on the shifted-out bits.
  const std::uint32_t exponent = magnitude >> 23;
  const std::uint32_t shift = 126u - exponent;  // 14..24 for the subnormal range handled below
  const std::uint32_t mantissa = (magnitude & 0x007fffffu) | 0x00800000u;
  // Clamped into 1..31 so the shifts stay defined for inputs the other branches handle.
  const std::uint32_t clampedShift = shift == 0u ? 1u : (shift > 31u ? 31u : shift);
  const std::uint32_t truncated = mantissa >> clampedShift;
  const std::uint32_t remainder = mantissa & ((1u << clampedShift) - 1u);
  const std::uint32_t halfway = 1u << (clampedShift - 1u);
  const std::uint32_t roundUp =
      (remainder > halfway || (remainder == halfway && (truncated & 1u))) ? 1u : 0u;
  const std::uint32_t roundedSubnormal = truncated + roundUp;

  std::uint32_t result;
  if (magnitude > 0x7f800000u) {
    result = nanBits;
  } else if (magnitude >= 0x477ff000u) {  // rounds to beyond 65504: infinity
    result = 0x7c00u;
  } else if (magnitude >= 0x38800000u) {  // 2^-14 and above: normal half
    result = roundedNormal;
  } else if (magnitude > 0x33000000u) {   // above 2^-25: a subnormal (or the smallest normal)
    result = roundedSubnormal;
  } else {                                // 2^-25 and below round to zero (2^-25 is a tie to even 0)
    result = 0u;
  }
  return static_cast<std::uint16_t>(sign | result);
}

float halfToFloat(std::uint16_t bits) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1fu;
  const std::uint32_t mantissa = bits & 0x03ffu;
  std::uint32_t result;
  if (exponent == 0x1fu) {
    result = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    result = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    result = sign;
  } else {
    // Subnormal half: exact in float as mantissa x 2^-24.
    const float value = static_cast<float>(mantissa) * 0x1p-24f;
    result = sign | std::bit_cast<std::uint32_t>(value);
  }
  return std::bit_cast<float>(result);
}

void floatToHalf(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

void halfToFloat(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

}  // namespace platform::dsp
