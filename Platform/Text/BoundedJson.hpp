#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace platform::text {

// Parses JSON from outside (hub files, user documents) refusing, while parsing, nesting deeper
// than `maxNesting` arrays and objects, so a hostile file cannot make deep structures. Throws
// the JSON library's parse_error for that, for malformed JSON and for invalid UTF-8 in strings.
// With `rejectDuplicateKeys`, an object that names one key twice is refused too, instead of
// silently keeping the later value.
template <typename Json>
Json parseBoundedJson(std::string_view bytes, int maxNesting, bool rejectDuplicateKeys = false) {
  using Event = typename Json::parse_event_t;
  // The keys seen so far in each object being read, innermost last.
  auto openObjects = std::make_shared<std::vector<std::unordered_set<std::string>>>();
  const typename Json::parser_callback_t check = [maxNesting, rejectDuplicateKeys, openObjects](int depth, Event event,
                                                                                                Json& parsed) {
    if ((event == Event::object_start || event == Event::array_start) && depth >= maxNesting) {
      throw Json::parse_error::create(101, 0, "nesting deeper than " + std::to_string(maxNesting) + " levels", nullptr);
    }
    if (!rejectDuplicateKeys) return true;
    if (event == Event::object_start) openObjects->emplace_back();
    if (event == Event::object_end && !openObjects->empty()) openObjects->pop_back();
    if (event == Event::key && !openObjects->empty() && !openObjects->back().insert(parsed.template get<std::string>()).second) {
      throw Json::parse_error::create(101, 0, "the key \"" + parsed.template get<std::string>() + "\" appears twice in one object",
                                      nullptr);
    }
    return true;
  };
  return Json::parse(bytes.begin(), bytes.end(), check);
}

}  // namespace platform::text
