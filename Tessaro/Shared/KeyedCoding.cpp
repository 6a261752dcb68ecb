/*
 * Reads and writes typed fields of JSON records. Each decoder fetches its value through
 * requireKey, checks the JSON kind, then checks the range where the target type is narrower, and
 * reports a mismatch through failType. The encoders for floating-point values refuse non-finite
 * input before building JSON. Timestamps cross between the 2001 epoch of the records and the 1970
 * epoch of the wall clock by a fixed offset. The functions share only constants, so they can be
 * called in any order.
 */
#include "Tessaro/Shared/KeyedCoding.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro::KeyedCoding {
namespace {

// Seconds from 1970-01-01 to 2001-01-01, both 00:00:00 UTC.
constexpr std::int64_t referenceSecondsSince1970 = 978'307'200;
constexpr long double nanosecondsPerSecond = 1e9L;

// Numbers are quoted by value, since their range may be the problem; other kinds are named by type
// only. Cutting the text at 40 characters keeps the message short.
[[noreturn]] void failType(const Json& value, std::string_view key, std::string_view expected) {
  std::string found = value.is_number() ? value.dump() : std::string(value.type_name());
  if (found.size() > 40) found = found.substr(0, 40) + "...";
  throw Json::type_error::create(302, "\"" + std::string(key) + "\" must be " + std::string(expected) + ", but is " + found,
                                 &value);
}

const Json& requireNumber(const Json& object, std::string_view key, std::string_view expected) {
  const Json& value = requireKey(object, key);
  if (!value.is_number()) failType(value, key, expected);
  return value;
}

}  // namespace

// The returned reference points into `object`, so it must not outlive it. A value that is not an
// object is reported under the name "record", because the key asked for is not at fault.
const Json& requireKey(const Json& object, std::string_view key) {
  if (!object.is_object()) failType(object, "record", "an object");
  const auto found = object.find(key);
  if (found == object.end()) {
    throw Json::out_of_range::create(403, "key '" + std::string(key) + "' not found", &object);
  }
  return *found;
}

double decodeDouble(const Json& object, std::string_view key) {
  // JSON integers are accepted too and converted to double.
  return requireNumber(object, key, "a number").get<double>();
}

float decodeFloat(const Json& object, std::string_view key) {
  const Json& value = requireNumber(object, key, "a 32-bit float");
  const float result = static_cast<float>(value.get<double>());
  // Tested after narrowing, because a finite double such as 1e300 becomes infinity as a float.
  if (!std::isfinite(result)) failType(value, key, "a 32-bit float");
  return result;
}

std::int64_t decodeInt64(const Json& object, std::string_view key) {
  const Json& value = requireNumber(object, key, "a 64-bit integer");
  // nlohmann's is_number_integer() is also true for unsigned values, and its parser stores
  // non-negative integers as unsigned, so those are left to the next branch with its upper bound
  // check.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      failType(value, key, "a 64-bit integer");
    }
    return static_cast<std::int64_t>(unsignedValue);
  }
  // A number written with a point or an exponent counts when its value is a whole number in range.
  const double number = value.get<double>();
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // 2^63 itself is excluded because the largest 64-bit integer is 2^63 - 1, which a double cannot
  // hold. So 1e3 gives 1000, while 1.5 and 9223372036854775808.0 are refused.
  if (!(number >= -limit && number < limit) || std::trunc(number) != number) failType(value, key, "a 64-bit integer");
  return static_cast<std::int64_t>(number);
}

bool decodeBool(const Json& object, std::string_view key) {
  const Json& value = requireKey(object, key);
  if (!value.is_boolean()) failType(value, key, "a Boolean");
  return value.get<bool>();
}

std::string decodeString(const Json& object, std::string_view key) {
  const Json& value = requireKey(object, key);
  if (!value.is_string()) failType(value, key, "a string");
  return value.get<std::string>();
}

std::vector<float> decodeFloats(const Json& object, std::string_view key) {
  const Json& value = requireKey(object, key);
  if (!value.is_array()) failType(value, key, "an array of numbers");
  std::vector<float> result;
  result.reserve(value.size());
  for (const Json& element : value) {
    // Errors inside the array name the array's key and show the offending element, not its index.
    // One bad element refuses the whole array.
    if (!element.is_number()) failType(element, key, "an array of numbers");
    const float number = static_cast<float>(element.get<double>());
    if (!std::isfinite(number)) failType(element, key, "an array of 32-bit floats");
    result.push_back(number);
  }
  return result;
}

platform::UUID decodeUUID(const Json& object, std::string_view key) {
  const Json& value = requireKey(object, key);
  if (!value.is_string()) failType(value, key, "a UUID string");
  const auto uuid = platform::UUID::parse(value.get_ref<const std::string&>());
  if (!uuid) failType(value, key, "a UUID string (8-4-4-4-12 hexadecimal digits)");
  return *uuid;
}

platform::WallTime decodeTimestamp(const Json& object, std::string_view key) {
  const Json& value = requireNumber(object, key, "a timestamp");
  const double seconds = value.get<double>();
  // Nanoseconds since 1970 in extended precision; the wall clock counts them in 64 bits.
  const long double nanoseconds =
      std::roundl((static_cast<long double>(seconds) + referenceSecondsSince1970) * nanosecondsPerSecond);
  constexpr long double limit = 9223372036854775808.0L;  // 2^63
  // The range check must come before the cast below, since converting an out-of-range value to an
  // integer is undefined. A value of 0.5 passes as 978307200500000000 nanoseconds.
  if (!std::isfinite(seconds) || !(nanoseconds >= -limit && nanoseconds < limit)) {
    failType(value, key, "a timestamp the wall clock can hold");
  }
  return platform::WallTime(std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)));
}

Json encodeDouble(double value, std::string_view key) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument("\"" + std::string(key) + "\" cannot be written as JSON: " + describeDouble(value));
  }
  return Json(value);
}

Json encodeFloat(float value, std::string_view key) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument("\"" + std::string(key) + "\" cannot be written as JSON: " + describeFloat(value));
  }
  // The double nearest to the float's shortest decimal text, so the JSON shows that text.
  char text[64];
  // Converting 0.1f straight to double would print as 0.10000000149011612. Going through the text
  // "0.1" gives the double 0.1, which narrows back to the same float.
  const auto written = std::to_chars(text, text + sizeof text, value);
  double shortest = 0;
  std::from_chars(text, written.ptr, shortest);
  return Json(shortest);
}

Json encodeFloats(const std::vector<float>& values, std::string_view key) {
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(values.size());
  for (const float value : values) array.push_back(encodeFloat(value, key));
  return array;
}

Json encodeTimestamp(platform::WallTime time) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // The epoch shift is done in long double and narrowed to double only at the end, so rounding to
  // double happens once.
  const long double seconds = static_cast<long double>(nanoseconds) / nanosecondsPerSecond - referenceSecondsSince1970;
  return Json(static_cast<double>(seconds));
}

// The time point that a decoded timestamp of 0 yields.
platform::WallTime referenceDate() { return platform::WallTime(std::chrono::seconds(referenceSecondsSince1970)); }

}  // namespace tessaro::KeyedCoding
