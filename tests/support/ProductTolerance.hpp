#pragma once

#include <cmath>

namespace testing_support {

// How far a float32 matrix product may lie from its value written out in double. Rounding
// grows with the terms, not with their sum (which may cancel to near zero): `magnitude` is the
// sum of |a * b| over the terms, and |bias|.
inline double productTolerance(double magnitude) { return 4e-6 * (magnitude + 1.0); }

// SiLU written out in double: x / (1 + e^-x).
inline double siluOf(double x) { return x / (1.0 + std::exp(-x)); }

// The tolerance of a product of value `x` (and tolerance `tolerance`) taken through SiLU: its
// slope is below 1.1 everywhere, and its exponential adds a few units in the last place.
inline double siluTolerance(double tolerance, double x) { return 1.1 * tolerance + 1e-6 * std::fabs(siluOf(x)); }

}  // namespace testing_support
