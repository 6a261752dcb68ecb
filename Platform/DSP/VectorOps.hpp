#pragma once

#include <cstddef>

namespace platform::dsp {

// Vector helpers. copy, clear and fill are plain loops the compiler vectorises; the float
// helpers from sum on run on the widest vectors this processor has (16 lanes with AVX-512, 8
// with AVX2 and FMA, else 4), chosen once at run time. Sums are taken lane by lane and the
// lanes added last, so they differ from a left-to-right loop within float32 rounding, and
// slightly between processors of different widths.

// Block move of `count` floats; the ranges must not overlap.
void copy(const float* source, float* destination, std::size_t count) noexcept;

// Sets `count` floats to zero.
void clear(float* destination, std::size_t count) noexcept;

// Sets `count` floats to `value`.
void fill(float* destination, float value, std::size_t count) noexcept;

// Sum and largest value of `count` floats, each taken in several vector registers at once (the
// order of summation differs from a left-to-right loop within float32 rounding). The sum of no
// values is 0 and the largest of none is -infinity; a NaN anywhere makes the sum NaN and may or
// may not be the maximum.
float sum(const float* values, std::size_t count) noexcept;
float maximum(const float* values, std::size_t count) noexcept;

// destination[i] = e^(source[i] - shift); returns the sum of the results. Within 2 units in the
// last place of std::exp for results of at least 2^-126; smaller ones come out as about 2^-126
// or below rather than exactly; NaN comes out NaN. The sum is taken in lanes as the results are
// written. `destination` may be `source`.
float shiftedExponentials(const float* source, float shift, float* destination, std::size_t count) noexcept;

// destination[i] = source[i] / (1 + e^-source[i]) (SiLU, the logistic-gated identity), with the
// exponential above, in one pass. `destination` may be `source`.
void silu(const float* source, float* destination, std::size_t count) noexcept;

// destination[i] = (source[i] - mean) / sqrt(variance + epsilon) over the `count` values, then
// times scale[i] and plus offset[i] where those are given (either may be null), destination
// written once. Mean and variance are taken in float32 over lanes as in `sum`; NaN anywhere in
// the source makes every result NaN. `destination` may be `source`; nothing is written when
// `count` is 0.
void normalize(const float* source, float epsilon, const float* scale, const float* offset, float* destination,
               std::size_t count) noexcept;

}  // namespace platform::dsp
