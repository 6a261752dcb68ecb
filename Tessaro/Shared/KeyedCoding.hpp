#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/UUID.hpp"

// Strict reading and writing of the package's keyed JSON records. Reading follows the JSON
// coder's contract: a missing key throws nlohmann's out_of_range (403), a value of the wrong
// kind, or one the target type cannot hold, throws its type_error (302) naming the key. No
// silent conversions: a Boolean is not a number and 1.5 is not an integer.
namespace tessaro::KeyedCoding {

// Ordered, so records are written with their keys in declaration order.
using Json = nlohmann::ordered_json;

// The value under `key`; `object` must be a JSON object holding it.
const Json& requireKey(const Json& object, std::string_view key);

double decodeDouble(const Json& object, std::string_view key);
// A number inside the 32-bit float range (1e300 is refused, not turned into infinity).
float decodeFloat(const Json& object, std::string_view key);
// An integer inside the signed 64-bit range, or a number with an integral value inside it.
std::int64_t decodeInt64(const Json& object, std::string_view key);
bool decodeBool(const Json& object, std::string_view key);
std::string decodeString(const Json& object, std::string_view key);
std::vector<float> decodeFloats(const Json& object, std::string_view key);
// The 36-character text of a UUID, in either case.
platform::UUID decodeUUID(const Json& object, std::string_view key);
// Seconds since 2001-01-01 00:00:00 UTC; refused when the wall-clock time point cannot hold it.
platform::WallTime decodeTimestamp(const Json& object, std::string_view key);

// Encoding refuses, with std::invalid_argument naming the key, a NaN or infinity: JSON has no
// such numbers, and writing null would make a record that cannot be read back.
Json encodeDouble(double value, std::string_view key);
// Written as the shortest decimal that reads back as the same float ("0.1", not
// "0.10000000149011612").
Json encodeFloat(float value, std::string_view key);
Json encodeFloats(const std::vector<float>& values, std::string_view key);
// Seconds since 2001-01-01 00:00:00 UTC as a floating-point number.
Json encodeTimestamp(platform::WallTime time);

// The reference date of the timestamps: 2001-01-01 00:00:00 UTC.
platform::WallTime referenceDate();

}  // namespace tessaro::KeyedCoding
