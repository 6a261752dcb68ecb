#include "Platform/DSP/VectorOps.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace platform::dsp {

namespace {

// Four floats in a vector register, through the compilers' vector extensions: the selects
// below compile to compare-and-blend rather than the branches that keep plain loops over them
// from vectorising.
using VectorOpsFloats = float __attribute__((vector_size(16)));
using VectorOpsInts = std::int32_t __attribute__((vector_size(16)));
constexpr std::size_t vectorOpsLanes = 4;

VectorOpsFloats vectorOpsSplat(float value) noexcept { return VectorOpsFloats{} + value; }

VectorOpsFloats vectorOpsLoad(const float* values) noexcept {
  VectorOpsFloats vector;
  std::memcpy(&vector, values, sizeof vector);
  return vector;
}

void vectorOpsStore(VectorOpsFloats vector, float* values) noexcept { std::memcpy(values, &vector, sizeof vector); }

// e^x by range reduction to r in [-ln 2 / 2, ln 2 / 2], a degree-6 polynomial for e^r and 2^n
// built in the exponent bits. Inputs are clamped to where 2^n stays a normal float; NaN
// passes the clamps (every comparison with it is false) and comes out NaN.
VectorOpsFloats vectorOpsExp(VectorOpsFloats x) noexcept {
  const VectorOpsFloats highest = vectorOpsSplat(88.3762626647949f);
  const VectorOpsFloats lowest = vectorOpsSplat(-87.3365447504019f);
  x = x > highest ? highest : x;
  x = x < lowest ? lowest : x;
  const VectorOpsFloats roundingShift = vectorOpsSplat(12582912.0f);  // 1.5 * 2^23: adding it rounds to a whole number
  const VectorOpsFloats n = (x * 1.44269504088896341f + roundingShift) - roundingShift;
  VectorOpsFloats r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  VectorOpsFloats p = vectorOpsSplat(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const VectorOpsInts bits = (__builtin_convertvector(n, VectorOpsInts) + 127) << 23;
  return p * reinterpret_cast<VectorOpsFloats>(bits);  // the same bits, read as floats
}

// Applies `f` (vector to vector) to `count` floats, the tail through a padded vector.
template <typename F>
void vectorOpsMap(const float* source, float* destination, std::size_t count, F f) noexcept {
  std::size_t i = 0;
  for (; i + vectorOpsLanes <= count; i += vectorOpsLanes) vectorOpsStore(f(vectorOpsLoad(source + i)), destination + i);
  if (i == count) return;
  float tail[vectorOpsLanes] = {};
  std::memcpy(tail, source + i, (count - i) * sizeof(float));
  vectorOpsStore(f(vectorOpsLoad(tail)), tail);
  std::memcpy(destination + i, tail, (count - i) * sizeof(float));
}

float vectorOpsTotal(VectorOpsFloats lanes) noexcept {
  float total = 0.0f;
  for (std::size_t lane = 0; lane < vectorOpsLanes; ++lane) total += lanes[lane];
  return total;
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
  VectorOpsFloats lanes{};
  std::size_t i = 0;
  for (; i + vectorOpsLanes <= count; i += vectorOpsLanes) lanes += vectorOpsLoad(values + i);
  for (std::size_t lane = 0; i < count; ++i, ++lane) lanes[lane] += values[i];
  return vectorOpsTotal(lanes);
}

float maximum(const float* values, std::size_t count) noexcept {
  VectorOpsFloats lanes = vectorOpsSplat(-std::numeric_limits<float>::infinity());
  std::size_t i = 0;
  for (; i + vectorOpsLanes <= count; i += vectorOpsLanes) {
    const VectorOpsFloats next = vectorOpsLoad(values + i);
    lanes = next > lanes ? next : lanes;
  }
  for (std::size_t lane = 0; i < count; ++i, ++lane) lanes[lane] = values[i] > lanes[lane] ? values[i] : lanes[lane];
  float largest = lanes[0];
  for (std::size_t lane = 1; lane < vectorOpsLanes; ++lane) largest = lanes[lane] > largest ? lanes[lane] : largest;
  return largest;
}

float shiftedExponentials(const float* source, float shift, float* destination, std::size_t count) noexcept {
  const VectorOpsFloats offset = vectorOpsSplat(shift);
  vectorOpsMap(source, destination, count, [offset](VectorOpsFloats x) { return vectorOpsExp(x - offset); });
  return sum(destination, count);
}

void silu(const float* source, float* destination, std::size_t count) noexcept {
  vectorOpsMap(source, destination, count, [](VectorOpsFloats x) { return x / (1.0f + vectorOpsExp(-x)); });
}

void normalize(const float* source, float epsilon, const float* scale, const float* offset, float* destination,
               std::size_t count) noexcept {
  if (count == 0) return;
  const float mean = sum(source, count) / static_cast<float>(count);
  const VectorOpsFloats center = vectorOpsSplat(mean);
  VectorOpsFloats lanes{};
  std::size_t i = 0;
  for (; i + vectorOpsLanes <= count; i += vectorOpsLanes) {
    const VectorOpsFloats deviation = vectorOpsLoad(source + i) - center;
    lanes += deviation * deviation;
  }
  for (std::size_t lane = 0; i < count; ++i, ++lane) lanes[lane] += (source[i] - mean) * (source[i] - mean);
  const float variance = vectorOpsTotal(lanes) / static_cast<float>(count);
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
