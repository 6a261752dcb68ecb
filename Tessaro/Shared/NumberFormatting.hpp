#pragma once

#include <string>

namespace tessaro {

// A double as log lines print it: the shortest decimal that reads back to the same value,
// with at least one digit after the point ("48000.0", "0.3333333333333333"); very large or very
// small magnitudes in exponent form ("1e+16", "1e-05"); "nan", "inf", "-inf".
std::string describeDouble(double value);

// A 32-bit float as log lines print it: the shortest decimal that reads back to the same float
// (so 0.35f is "0.35", not its double expansion), with at least one digit after the point
// ("4.0", "2.5"); magnitudes below 1e-4 or from 2^24 on in exponent form ("1e-05",
// "3.3554432e+07"); "nan", "inf", "-inf".
std::string describeFloat(float value);

// `value` with exactly `decimals` digits after the point, rounded as printf's "%.Nf" does
// ("0.2" with 1 decimal of 0.24, "2.00" with 2 of 2); "nan", "inf", "-inf".
std::string describeFixed(double value, int decimals);

}  // namespace tessaro
