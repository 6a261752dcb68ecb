#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::dsp {

// IEEE 754 binary16 conversion, written by hand so it behaves the same on every processor.
// A half value is carried as its 16-bit pattern. Narrowing rounds to nearest, ties to even;
// values beyond the largest half become infinity; NaN stays NaN (quiet, sign kept).
std::uint16_t floatToHalf(float value) noexcept;
float halfToFloat(std::uint16_t bits) noexcept;

// Bulk forms over `count` values; source and destination must not overlap. They use the
// processor's conversion instructions where present (same results, bit for bit, except that a
// signalling NaN half widens to a quiet NaN).
void floatToHalf(const float* source, std::uint16_t* destination, std::size_t count) noexcept;
void halfToFloat(const std::uint16_t* source, float* destination, std::size_t count) noexcept;

}  // namespace platform::dsp
