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

}  // namespace platform::dsp
