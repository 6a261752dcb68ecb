/*
 * Single-precision vector helpers: normalization, log-sum-exp and a dense matrix-vector product.
 * l2Normalize builds on sumOfSquares, both logSumExp forms share one template and differ only in
 * what happens to each shifted exponential, and the product checks its shapes before handing a
 * flat copy to BLAS. No state is kept between calls.
 */
#include "Tessaro/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <cblas.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "Tessaro/Shared/RaggedRow.hpp"

namespace tessaro::VDSPOperations {
namespace {

constexpr std::size_t blasLimit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

}  // namespace

float sumOfSquares(const std::vector<float>& vector) {
  // Eight partial sums so the compiler can keep the loop in vector registers.
  float partial[8] = {};
  const std::size_t count = vector.size();
  // With 19 values, 16 go through the lanes and the last 3 through the tail loop. The order of
  // additions affects the last bits of the float result.
  const std::size_t blocked = count - count % 8;
  for (std::size_t i = 0; i < blocked; i += 8) {
    for (std::size_t lane = 0; lane < 8; ++lane) partial[lane] += vector[i + lane] * vector[i + lane];
  }
  float sum = 0;
  for (const float value : partial) sum += value;
  for (std::size_t i = blocked; i < count; ++i) sum += vector[i] * vector[i];
  return sum;
}

std::vector<float> l2Normalize(const std::vector<float>& vector) {
  if (vector.empty()) return {};
  const float norm = std::sqrt(sumOfSquares(vector));
  // A NaN norm fails the comparison and stays NaN.
  const float divisor = 1e-12f > norm ? 1e-12f : norm;
  // The floor on the divisor keeps this finite for an all-zero vector, which therefore comes back
  // as zeros.
  const float scale = 1.0f / divisor;
  std::vector<float> result(vector.size());
  for (std::size_t i = 0; i < vector.size(); ++i) result[i] = vector[i] * scale;
  return result;
}

namespace {

// ln(sum of exp) with the maximum taken out; `sink` sees each shifted exponential.
template <typename Sink>
float logSumExpInto(std::span<const float> values, Sink&& sink) {
  if (values.empty()) return -std::numeric_limits<float>::infinity();
  float maximum = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] > maximum) maximum = values[i];
  }
  float sum = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // For finite input the largest term becomes exp(0) = 1, so nothing overflows: two values of
    // 1000 give 1000 + ln 2, although exp(1000) does not fit a float.
    const float shifted = std::exp(values[i] + -maximum);
    sink(i, shifted);
    sum += shifted;
  }
  return maximum + std::log(sum);
}

}  // namespace

float logSumExp(std::span<const float> values) {
  return logSumExpInto(values, [](std::size_t, float) {});
}

// The output span needs room for at least as many elements as there are values. It receives
// exp(value - maximum), not yet divided by the sum, and is left untouched for empty input.
float logSumExp(std::span<const float> values, std::span<float> shiftedExponentials) {
  return logSumExpInto(values, [&](std::size_t i, float shifted) { shiftedExponentials[i] = shifted; });
}

std::vector<float> matrixVectorMultiply(const std::vector<std::vector<float>>& matrix, const std::vector<float>& vector) {
  const std::size_t rows = matrix.size();
  if (rows == 0) return {};
  const std::size_t columns = matrix.front().size();
  if (vector.size() != columns) {
    throw std::invalid_argument("matrixVectorMultiply: vector of " + std::to_string(vector.size()) +
                                " values for rows of " + std::to_string(columns));
  }
  requireUniformRows(matrix, "matrixVectorMultiply", [](const std::string& text) { return std::invalid_argument(text); });
  // Checked before the casts to int below, which could not hold larger dimensions.
  if (rows > blasLimit || columns > blasLimit) {
    throw std::invalid_argument("matrixVectorMultiply: " + std::to_string(rows) + " x " + std::to_string(columns) +
                                " exceeds the 32-bit dimensions of BLAS");
  }
  std::vector<float> result(rows, 0.0f);
  // A product over no columns is an empty sum, so each row yields 0; BLAS also requires a row
  // stride of at least 1.
  if (columns == 0) return result;
  std::vector<float> flat;
  flat.reserve(rows * columns);
  // The rows are separate allocations, while BLAS reads one contiguous block with a fixed stride.
  for (const auto& row : matrix) flat.insert(flat.end(), row.begin(), row.end());
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(rows), static_cast<int>(columns), 1.0f, flat.data(),
              static_cast<int>(columns), vector.data(), 1, 0.0f, result.data(), 1);
  return result;
}

}  // namespace tessaro::VDSPOperations
