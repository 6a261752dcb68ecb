#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Parses JSON from outside (hub files, user documents) refusing, while parsing, nesting deeper
// than `maxNesting` arrays and objects, so a hostile file cannot make deep structures. Throws
// the JSON library's parse_error for that, for malformed JSON and for invalid UTF-8 in strings.
template <typename Json>
Json parseBoundedJson(std::string_view bytes, int maxNesting) {
  const typename Json::parser_callback_t limit = [maxNesting](int depth, typename Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= maxNesting) {
      throw Json::parse_error::create(101, 0, "nesting deeper than " + std::to_string(maxNesting) + " levels", nullptr);
    }
    return true;
  };
  return Json::parse(bytes.begin(), bytes.end(), limit);
}

}  // namespace platform::text
