#include "Platform/DSP/VectorOps.hpp"

#include <cstring>

namespace platform::dsp {

void copy(const float* source, float* destination, std::size_t count) noexcept {
  if (count > 0) std::memcpy(destination, source, count * sizeof(float));
}

void clear(float* destination, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) destination[i] = 0.0f;
}

void fill(float* destination, float value, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) destination[i] = value;
}

}  // namespace platform::dsp
