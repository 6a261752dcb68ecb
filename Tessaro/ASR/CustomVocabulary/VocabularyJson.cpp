/*
 * Turns a parsed vocabulary document into C++ values and names the key path of any value that does
 * not fit. Lookups hand back a pointer or reference into the document, decoders copy the value
 * out, and the optional forms chain the two. The path is passed down and extended at each step by
 * a key or an index, so the innermost decoder can name the full place. No state is kept between
 * calls.
 */
#include "Tessaro/ASR/CustomVocabulary/VocabularyJson.hpp"

#include <cmath>
#include <limits>

#include "Platform/Text/BoundedJson.hpp"

namespace tessaro::VocabularyJson {
namespace {

// Shows a number by its text and anything else by its type name: `1e39` for a weight ends in "but
// is 1e+39", a text in "but is string". Number text over 40 characters is cut.
[[noreturn]] void failType(const Json& value, std::string_view path, std::string_view expected) {
  std::string found = value.is_number() ? value.dump() : std::string(value.type_name());
  if (found.size() > 40) found = found.substr(0, 40) + "...";
  throw Json::type_error::create(302, "\"" + std::string(path) + "\" must be " + std::string(expected) + ", but is " + found,
                                 &value);
}

std::string elementPath(std::string_view path, std::size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

// The first bad element throws and the partial vector is dropped. A null element is not skipped,
// unlike a null member: it reaches `decode`, and both decoders used below refuse it.
template <typename T, typename Decode>
std::vector<T> decodeArray(const Json& value, std::string_view path, std::string_view expected, Decode decode) {
  if (!value.is_array()) failType(value, path, expected);
  std::vector<T> result;
  result.reserve(value.size());
  for (std::size_t index = 0; index < value.size(); ++index) result.push_back(decode(value[index], elementPath(path, index)));
  return result;
}

}  // namespace

Json parse(std::string_view bytes) { return platform::text::parseBoundedJson<Json>(bytes, maxNesting); }

std::string childPath(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : std::string(parent) + "." + std::string(key);
}

// The pointer leads into `object`, so it is valid only while that document lives unchanged.
const Json* member(const Json& object, std::string_view key, std::string_view path) {
  if (!object.is_object()) failType(object, path.empty() ? "document" : path, "an object");
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

const Json& requiredMember(const Json& object, std::string_view key, std::string_view path) {
  const Json* found = member(object, key, path);
  if (!found) throw Json::out_of_range::create(403, "key '" + childPath(path, key) + "' not found", &object);
  return *found;
}

std::string decodeString(const Json& value, std::string_view path) {
  if (!value.is_string()) failType(value, path, "a string");
  return value.get<std::string>();
}

float decodeFloat(const Json& value, std::string_view path) {
  if (!value.is_number()) failType(value, path, "a 32-bit float");
  const double number = value.get<double>();
  // Checked in double before the cast, since casting a value beyond the float range is undefined.
  // The negated form also refuses NaN.
  if (!(std::fabs(number) <= std::numeric_limits<float>::max())) failType(value, path, "a 32-bit float");
  return static_cast<float>(number);
}

std::int64_t decodeInt64(const Json& value, std::string_view path) {
  // Must come first: nlohmann's is_number_integer is also true for unsigned values, and reading
  // one above 2^63 - 1 as signed would turn it negative.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      failType(value, path, "a 64-bit integer");
    }
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number()) failType(value, path, "a 64-bit integer");
  // Written with a point or an exponent: accepted when the value is whole and in range.
  const double number = value.get<double>();
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // 2^63 itself is the first value that does not fit, so the upper bound is exclusive and the
  // lower inclusive. 1e3 gives 1000; 2.5 is refused.
  if (!(number >= -limit && number < limit) || std::trunc(number) != number) failType(value, path, "a 64-bit integer");
  return static_cast<std::int64_t>(number);
}

std::vector<std::string> decodeStrings(const Json& value, std::string_view path) {
  return decodeArray<std::string>(value, path, "an array of strings", decodeString);
}

std::vector<std::int64_t> decodeInt64s(const Json& value, std::string_view path) {
  return decodeArray<std::int64_t>(value, path, "an array of integers", decodeInt64);
}

std::optional<float> optionalFloat(const Json& object, std::string_view key, std::string_view path) {
  const Json* found = member(object, key, path);
  return found ? std::optional<float>(decodeFloat(*found, childPath(path, key))) : std::nullopt;
}

std::optional<std::int64_t> optionalInt64(const Json& object, std::string_view key, std::string_view path) {
  const Json* found = member(object, key, path);
  return found ? std::optional<std::int64_t>(decodeInt64(*found, childPath(path, key))) : std::nullopt;
}

}  // namespace tessaro::VocabularyJson
