/*
 * Finds where user-perceived characters begin in UTF-8 text and offers access by character
 * position. graphemeBoundaries runs ICU's break iterator over the UTF-8 bytes themselves, so its
 * positions are byte offsets; the count and the class rest on that one list. The list starts at 0
 * and ends at the byte size, so n characters give n + 1 entries.
 */
#include "Platform/Text/Graphemes.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

#include "Platform/Runtime/Error.hpp"

namespace platform::text {
namespace {

// Break iterators are not thread-safe and costly to make: one per thread, reused.
icu::BreakIterator& characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !made) throw Error(std::string("cannot create the character break iterator: ") + u_errorName(status));
    return made;
  }();
  return *iterator;
}

struct UTextCloser {
  void operator()(UText* text) const { utext_close(text); }
};

}  // namespace

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
  std::vector<std::size_t> boundaries{0};
  if (text.empty()) return boundaries;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextCloser> utext(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  if (U_FAILURE(status)) throw Error(std::string("cannot open text for character breaks: ") + u_errorName(status));
  auto& iterator = characterIterator();
  iterator.setText(utext.get(), status);
  if (U_FAILURE(status)) throw Error(std::string("cannot set text for character breaks: ") + u_errorName(status));
  for (int32_t at = iterator.next(); at != icu::BreakIterator::DONE; at = iterator.next()) {
    // Offsets are capped at the size and kept strictly increasing, so no character in the list is
    // empty.
    const auto offset = std::min(static_cast<std::size_t>(at), text.size());
    if (offset > boundaries.back()) boundaries.push_back(offset);
  }
  if (boundaries.back() != text.size()) boundaries.push_back(text.size());
  // The iterator keeps a pointer to the UText; detach it before the text goes away.
  iterator.setText(icu::UnicodeString());
  return boundaries;
}

std::size_t graphemeCount(std::string_view text) { return graphemeBoundaries(text).size() - 1; }

// The boundaries are computed from the member text_, as the parameter has been moved from by then;
// this relies on text_ being declared first.
Graphemes::Graphemes(std::string text) : text_(std::move(text)), boundaries_(graphemeBoundaries(text_)) {}

std::string_view Graphemes::operator[](std::size_t index) const {
  // An index of size() or more ends in std::out_of_range from one of the two at() calls.
  const auto begin = boundaries_.at(index);
  return std::string_view(text_).substr(begin, boundaries_.at(index + 1) - begin);
}

std::string Graphemes::slice(std::size_t from, std::size_t to) const {
  // Capping `to` before `from` keeps the length below from wrapping: with 10 characters, slice(5,
  // 2) becomes [2, 2) and gives an empty string.
  to = std::min(to, size());
  from = std::min(from, to);
  return text_.substr(boundaries_[from], boundaries_[to] - boundaries_[from]);
}

}  // namespace platform::text
