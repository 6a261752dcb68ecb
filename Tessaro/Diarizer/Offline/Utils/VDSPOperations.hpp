#pragma once

#include <span>
#include <vector>

// Stateless single-precision vector operations of the diarizers. No state, no log, no locks:
// callable from any thread at once. Arguments are never modified.
namespace tessaro::VDSPOperations {

// v scaled to unit length. An empty vector stays empty and a zero vector stays zero (the
// length is floored at 1e-12, so a vector shorter than that grows by 1e12 and stays short);
// NaN content propagates.
std::vector<float> l2Normalize(const std::vector<float>& vector);

// ln(sum of exp(x[i])) without overflow: the maximum is taken out first. Negative infinity for
// an empty vector. Allocates nothing: the exponentials are summed as they are taken.
float logSumExp(std::span<const float> values);
// The same, also writing exp(x[i] - max) to shiftedExponentials[i] (as many values as `values`).
float logSumExp(std::span<const float> values, std::span<float> shiftedExponentials);

// y[r] = sum over c of matrix[r][c] * vector[c], through cblas_sgemv. No rows give an empty
// result; rows of length 0 give zeros. Throws std::invalid_argument, before reading anything,
// when `vector` or any row differs in length from the first row, or when a dimension exceeds
// the 32-bit range BLAS counts in.
std::vector<float> matrixVectorMultiply(const std::vector<std::vector<float>>& matrix, const std::vector<float>& vector);

// Sum of v[i]^2 in 32-bit floats (the dot product of v with itself).
float sumOfSquares(const std::vector<float>& vector);

}  // namespace tessaro::VDSPOperations
