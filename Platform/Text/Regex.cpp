/*
 * Runs ICU regular expressions, which work on UTF-16, over UTF-8 text. The constructor compiles
 * the pattern once; each search then builds a Matcher with its own UTF-16 copy of the text and its
 * own matching state, so calls share only the constant compiled pattern. Matches go back to UTF-8
 * with positions in both encodings. ICU reports failures through status codes, which become
 * RegexError here.
 */
#include "Platform/Text/Regex.hpp"

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Platform/Text/IcuStrings.hpp"
#include "Platform/Text/Utf16.hpp"

namespace platform::text {
namespace {

uint32_t flagsOf(const Regex::Options& options) {
  uint32_t flags = 0;
  if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options.multiline) flags |= UREGEX_MULTILINE;
  if (options.dotMatchesLineBreaks) flags |= UREGEX_DOTALL;
  return flags;
}

void check(UErrorCode status, const std::string& what) {
  if (U_FAILURE(status)) throw RegexError(what + ": " + u_errorName(status));
}

// Walks the matches of a pattern over one UTF-8 text, converting positions back to UTF-8.
class Matcher {
 public:
  Matcher(const icu::RegexPattern& pattern, const std::string& source, std::string_view text)
      : source_(source), text_(text), input_(unicodeOf(text)) {
    UErrorCode status = U_ZERO_ERROR;
    matcher_.reset(pattern.matcher(input_, status));
    check(status, "cannot match the pattern " + source_);
  }

  icu::RegexMatcher& engine() { return *matcher_; }

  // Each call moves on to the next match, which is what lets allMatches loop over it.
  bool find() {
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher_->find(status);
    check(status, "matching the pattern " + source_ + " failed");
    return found;
  }

  // Call this only after find() has returned true; without a match ICU sets an error status and
  // this throws.
  RegexMatch current() {
    UErrorCode status = U_ZERO_ERROR;
    RegexMatch match;
    const auto start = matcher_->start(status);
    const auto end = matcher_->end(status);
    check(status, "reading a match of " + source_);
    match.utf16Location = static_cast<std::size_t>(start);
    match.utf16Length = static_cast<std::size_t>(end - start);
    match.text = utf8Of(input_.tempSubStringBetween(start, end));
    // The two kinds of position differ after non-ASCII text: in "é1" the "1" is at UTF-16 location
    // 1 but at byte 2.
    match.byteOffset = utf8OffsetOfUtf16(text_, match.utf16Location);
    match.byteLength = utf8OffsetOfUtf16(text_, match.utf16Location + match.utf16Length) - match.byteOffset;
    for (int32_t group = 1; group <= matcher_->groupCount(); ++group) {
      const auto groupStart = matcher_->start(group, status);
      // ICU gives -1 as the start of a group that took no part. The empty entry keeps the
      // numbering, so groups[n - 1] is group n.
      if (U_FAILURE(status) || groupStart < 0) {
        match.groups.emplace_back();
        // ICU calls do nothing when handed a failed status, so it is cleared before the next group
        // is read.
        status = U_ZERO_ERROR;
        continue;
      }
      match.groups.emplace_back(utf8Of(input_.tempSubStringBetween(groupStart, matcher_->end(group, status))));
    }
    return match;
  }

 private:
  const std::string& source_;
  std::string_view text_;
  // ICU's matcher refers to this string instead of copying it, so it must stay unchanged and be
  // declared before matcher_, to be destroyed after it.
  icu::UnicodeString input_;
  std::unique_ptr<icu::RegexMatcher> matcher_;
};

}  // namespace

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::string_view pattern, Options options) : pattern_(pattern) {
  UParseError where{};
  UErrorCode status = U_ZERO_ERROR;
  auto compiled = std::make_shared<Compiled>();
  compiled->pattern.reset(icu::RegexPattern::compile(unicodeOf(pattern), flagsOf(options), where, status));
  if (U_FAILURE(status) || !compiled->pattern) {
    throw RegexError("invalid regular expression " + pattern_ + ": " + u_errorName(status) + " at offset " +
                     std::to_string(where.offset));
  }
  compiled_ = std::move(compiled);
}

bool Regex::matchesWhole(std::string_view text) const {
  Matcher matcher(*compiled_->pattern, pattern_, text);
  UErrorCode status = U_ZERO_ERROR;
  // Unlike find(), matches() has to reach the end of the input, so a|ab accepts "ab" through its
  // second branch.
  const bool whole = matcher.engine().matches(status);
  check(status, "matching the pattern " + pattern_ + " failed");
  return whole;
}

bool Regex::containsMatch(std::string_view text) const {
  Matcher matcher(*compiled_->pattern, pattern_, text);
  return matcher.find();
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
  Matcher matcher(*compiled_->pattern, pattern_, text);
  if (!matcher.find()) return std::nullopt;
  return matcher.current();
}

std::vector<RegexMatch> Regex::allMatches(std::string_view text) const {
  Matcher matcher(*compiled_->pattern, pattern_, text);
  // ICU steps past an empty match before searching again, so the loop ends even for a pattern such
  // as x*.
  std::vector<RegexMatch> matches;
  while (matcher.find()) matches.push_back(matcher.current());
  return matches;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  Matcher matcher(*compiled_->pattern, pattern_, text);
  UErrorCode status = U_ZERO_ERROR;
  // ICU restarts from the beginning of the text here, so no find() is needed first.
  const auto replaced = matcher.engine().replaceAll(unicodeOf(replacement), status);
  check(status, "cannot replace matches of " + pattern_ + " with " + std::string(replacement));
  return utf8Of(replaced);
}

}  // namespace platform::text
