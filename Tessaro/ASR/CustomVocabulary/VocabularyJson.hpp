#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Strict decoding of vocabulary documents, as a standard JSON decoder does it: a missing
// required key throws nlohmann's out_of_range (403), a value of the wrong kind or one the target
// cannot hold (a fractional or out-of-range integer, a number beyond the float range) throws its
// type_error (302); each names the key path ("terms[2].weight"). Null counts as absent.
namespace tessaro::VocabularyJson {

using Json = nlohmann::ordered_json;

// Deepest nesting a vocabulary document may have; deeper input is refused while parsing.
inline constexpr int maxNesting = 32;

// Parses bytes of UTF-8 JSON; malformed JSON or UTF-8 and deep nesting throw parse_error.
Json parse(std::string_view bytes);

// `parent` + "." + `key`, or `key` at the top.
std::string childPath(std::string_view parent, std::string_view key);

// The member, absent when missing or null; `object` must be an object.
const Json* member(const Json& object, std::string_view key, std::string_view path);
const Json& requiredMember(const Json& object, std::string_view key, std::string_view path);

std::string decodeString(const Json& value, std::string_view path);
float decodeFloat(const Json& value, std::string_view path);
std::int64_t decodeInt64(const Json& value, std::string_view path);
std::vector<std::string> decodeStrings(const Json& value, std::string_view path);
std::vector<std::int64_t> decodeInt64s(const Json& value, std::string_view path);

std::optional<float> optionalFloat(const Json& object, std::string_view key, std::string_view path);
std::optional<std::int64_t> optionalInt64(const Json& object, std::string_view key, std::string_view path);

}  // namespace tessaro::VocabularyJson
