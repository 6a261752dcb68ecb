#include "Platform/DSP/VectorOps.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace platform::dsp {

namespace {

constexpr std::size_t vectorOpsLanes = 8;

// e^x by range reduction to r in [-ln 2 / 2, ln 2 / 2], a degree-6 polynomial for e^r and 2^n
// built in the exponent bits: only arithmetic and bit moves, so loops over it vectorise where
// calls to std::exp cannot. Inputs are clamped to where 2^n stays a normal float, which keeps
// NaN (the comparisons below pass it through).
inline float vectorOpsExp(float x) noexcept {
  constexpr float highest = 88.3762626647949f;
  constexpr float lowest = -87.3365447504019f;
  x = x > highest ? highest : x;
  x = x < lowest ? lowest : x;
  constexpr float roundingShift = 12582912.0f;  // 1.5 * 2^23: adding it rounds to a whole number
  const float n = (x * 1.44269504088896341f + roundingShift) - roundingShift;
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
  float power;
  std::memcpy(&power, &bits, sizeof power);
  return p * power;
}

}  // namespace

void copy(const float* source, float* destination, std::size_t count) noexcept {
  if (count > 0) std::memcpy(destination, source, count * sizeof(float));
}

void clear(float* destination, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) destination[i] = 0.0f;
}

void fill(float* destination, float value, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) destination[i] = value;
}

float sum(const float* values, std::size_t count) noexcept {
  float lanes[vectorOpsLanes] = {};
  std::size_t i = 0;
  for (; i + vectorOpsLanes <= count; i += vectorOpsLanes) {
    for (std::size_t lane = 0; lane < vectorOpsLanes; ++lane) lanes[lane] += values[i + lane];
  }
  for (; i < count; ++i) lanes[i % vectorOpsLanes] += values[i];
  float total = 0.0f;
  for (float lane : lanes) total += lane;
  return total;
}

float maximum(const float* values, std::size_t count) noexcept {
  float lanes[vectorOpsLanes];
  for (auto& lane : lanes) lane = -std::numeric_limits<float>::infinity();
  std::size_t i = 0;
  for (; i + vectorOpsLanes <= count; i += vectorOpsLanes) {
    for (std::size_t lane = 0; lane < vectorOpsLanes; ++lane) {
      lanes[lane] = values[i + lane] > lanes[lane] ? values[i + lane] : lanes[lane];
    }
  }
  for (; i < count; ++i) lanes[0] = values[i] > lanes[0] ? values[i] : lanes[0];
  float largest = lanes[0];
  for (float lane : lanes) largest = lane > largest ? lane : largest;
  return largest;
}

float shiftedExponentials(const float* source, float shift, float* destination, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) destination[i] = vectorOpsExp(source[i] - shift);
  return sum(destination, count);
}

void silu(const float* source, float* destination, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) destination[i] = source[i] / (1.0f + vectorOpsExp(-source[i]));
}

void normalize(const float* source, float epsilon, const float* scale, const float* offset, float* destination,
               std::size_t count) noexcept {
  if (count == 0) return;
  const float mean = sum(source, count) / static_cast<float>(count);
  float lanes[vectorOpsLanes] = {};
  std::size_t i = 0;
  for (; i + vectorOpsLanes <= count; i += vectorOpsLanes) {
    for (std::size_t lane = 0; lane < vectorOpsLanes; ++lane) {
      const float deviation = source[i + lane] - mean;
      lanes[lane] += deviation * deviation;
    }
  }
  for (; i < count; ++i) lanes[i % vectorOpsLanes] += (source[i] - mean) * (source[i] - mean);
  float variance = 0.0f;
  for (float lane : lanes) variance += lane;
  variance /= static_cast<float>(count);
  const float inverse = 1.0f / std::sqrt(variance + epsilon);
  for (std::size_t j = 0; j < count; ++j) destination[j] = (source[j] - mean) * inverse;
  if (scale) {
    for (std::size_t j = 0; j < count; ++j) destination[j] *= scale[j];
  }
  if (offset) {
    for (std::size_t j = 0; j < count; ++j) destination[j] += offset[j];
  }
}

}  // namespace platform::dsp
