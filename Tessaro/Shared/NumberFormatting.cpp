#include "Tessaro/Shared/NumberFormatting.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace tessaro {
namespace {

// Shortest round-trip text of `value` (double or float), plain between `smallest` and
// `plainLimit`, exponent form outside; ".0" added to plain integers.
template <typename Number>
std::string describeShortest(Number value, Number plainLimit) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const Number magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= Number(1e-4) && magnitude < plainLimit);
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value,
                                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string out(text, result.ptr);
  if (plain && out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// Plain notation from 1e-4 up to 2^53, exponent form outside.
std::string describeDouble(double value) { return describeShortest(value, 9007199254740992.0); }

// Plain notation from 1e-4 up to 2^24 (where floats stop holding every integer).
std::string describeFloat(float value) { return describeShortest(value, 16777216.0f); }

std::string describeFixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Large enough for the 309 integer digits of the largest double plus the decimals.
  char text[400];
  std::snprintf(text, sizeof text, "%.*f", decimals < 0 ? 0 : decimals > 60 ? 60 : decimals, value);
  return text;
}

}  // namespace tessaro
