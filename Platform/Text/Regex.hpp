#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/Error.hpp"

namespace platform::text {

// A pattern that does not compile; the message names the pattern, ICU's reason and the offset.
class RegexError : public Error {
 public:
  using Error::Error;
};

struct RegexMatch {
  std::string text;
  // Where the match lies in the searched text, in UTF-16 code units and in UTF-8 bytes.
  std::size_t utf16Location = 0;
  std::size_t utf16Length = 0;
  std::size_t byteOffset = 0;
  std::size_t byteLength = 0;
  // Capture groups 1..n; a group that did not take part is absent.
  std::vector<std::optional<std::string>> groups;
};

// A regular expression in ICU syntax over UTF-8 text. Compiled once; the compiled pattern is
// immutable and shared by copies, so one Regex may be used from several threads at once.
class Regex {
 public:
  struct Options {
    bool caseInsensitive = false;
    bool multiline = false;  // ^ and $ match at line breaks
    bool dotMatchesLineBreaks = false;
  };

  // Throws RegexError when the pattern does not compile.
  explicit Regex(std::string_view pattern) : Regex(pattern, Options{}) {}
  Regex(std::string_view pattern, Options options);

  const std::string& pattern() const { return pattern_; }

  // True when the whole text matches.
  bool matchesWhole(std::string_view text) const;
  // True when a match lies anywhere in the text.
  bool containsMatch(std::string_view text) const;
  std::optional<RegexMatch> firstMatch(std::string_view text) const;
  std::vector<RegexMatch> allMatches(std::string_view text) const;
  // Replaces every match by `replacement`, a template where $n stands for group n and \$ for a
  // dollar sign. Throws RegexError for a malformed template.
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

 private:
  std::string pattern_;
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace platform::text
