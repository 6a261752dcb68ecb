#pragma once

#include <string>

namespace tessaro {

// A double as log lines print it: the shortest decimal that reads back to the same value,
// with at least one digit after the point ("48000.0", "0.3333333333333333"); very large or very
// small magnitudes in exponent form ("1e+16", "1e-05"); "nan", "inf", "-inf".
std::string describeDouble(double value);

}  // namespace tessaro
