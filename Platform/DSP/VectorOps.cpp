/*
 * Moves and fills blocks with plain code here, and forwards the arithmetic helpers to the kernel
 * that VectorOpsWidth::widest() supplies.
 */
#include "Platform/DSP/VectorOps.hpp"

#include <cstring>

#include "Platform/DSP/VectorOpsWidth.hpp"

namespace platform::dsp {

void copy(const float* source, float* destination, std::size_t count) noexcept {
  // An empty copy may come with null pointers, which memcpy need not accept even for zero bytes.
  if (count > 0) std::memcpy(destination, source, count * sizeof(float));
}

void clear(float* destination, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) destination[i] = 0.0f;
}

void fill(float* destination, float value, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) destination[i] = value;
}

float sum(const float* values, std::size_t count) noexcept { return detail::VectorOpsWidth::widest().sum(values, count); }

float maximum(const float* values, std::size_t count) noexcept {
  return detail::VectorOpsWidth::widest().maximum(values, count);
}

float shiftedExponentials(const float* source, float shift, float* destination, std::size_t count) noexcept {
  return detail::VectorOpsWidth::widest().shiftedExponentials(source, shift, destination, count);
}

void silu(const float* source, float* destination, std::size_t count) noexcept {
  detail::VectorOpsWidth::widest().silu(source, destination, count);
}

void normalize(const float* source, float epsilon, const float* scale, const float* offset, float* destination,
               std::size_t count) noexcept {
  // Mean and variance are complete before the first write, so source may be overwritten: 1 and 3
  // with epsilon 0, no scale and no offset become -1 and 1.
  detail::VectorOpsWidth::widest().normalize(source, epsilon, scale, offset, destination, count);
}

}  // namespace platform::dsp
