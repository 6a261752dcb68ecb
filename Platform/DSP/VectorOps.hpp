#pragma once

#include <cstddef>

namespace platform::dsp {

// Vector helpers written as plain loops the compiler vectorises.

// Block move of `count` floats; the ranges must not overlap.
void copy(const float* source, float* destination, std::size_t count) noexcept;

// Sets `count` floats to zero.
void clear(float* destination, std::size_t count) noexcept;

// Sets `count` floats to `value`.
void fill(float* destination, float value, std::size_t count) noexcept;

// Sum and largest value of `count` floats, summed in four interleaved lanes so the loop runs
// on vector registers (the order of summation differs from a left-to-right loop by float32
// rounding). The largest of no values is -infinity; a NaN anywhere makes the sum NaN and may
// or may not be the maximum.
float sum(const float* values, std::size_t count) noexcept;
float maximum(const float* values, std::size_t count) noexcept;

// destination[i] = e^(source[i] - shift); returns the sum of the results. Within 2 units in the
// last place of std::exp for results of at least 2^-126; smaller ones come out as about 2^-126
// or below rather than exactly. `destination` may be `source`.
float shiftedExponentials(const float* source, float shift, float* destination, std::size_t count) noexcept;

// destination[i] = source[i] / (1 + e^-source[i]) (SiLU, the logistic-gated identity), with the
// exponential above. `destination` may be `source`.
void silu(const float* source, float* destination, std::size_t count) noexcept;

// destination[i] = (source[i] - mean) / sqrt(variance + epsilon) over the `count` values, then
// times scale[i] and plus offset[i] where those are given (either may be null). Mean and
// variance are taken in float32 over the lanes of `sum`. `destination` may be `source`.
void normalize(const float* source, float epsilon, const float* scale, const float* offset, float* destination,
               std::size_t count) noexcept;

}  // namespace platform::dsp
