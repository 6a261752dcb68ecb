#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Byte offsets of the extended grapheme-cluster (user-perceived character) boundaries of UTF-8
// text: 0, each boundary, and text.size(). A carriage return followed by a line feed is one
// character; so is a letter with its combining marks, an emoji with its modifiers or a flag.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// Number of user-perceived characters.
std::size_t graphemeCount(std::string_view text);

// UTF-8 text seen as a sequence of user-perceived characters, for positions that count
// characters. Owns a copy of the text.
class Graphemes {
 public:
  explicit Graphemes(std::string text);

  const std::string& text() const { return text_; }
  std::size_t size() const { return boundaries_.size() - 1; }
  bool empty() const { return size() == 0; }

  // The character at `index`; requires index < size().
  std::string_view operator[](std::size_t index) const;
  // Byte offset where character `index` starts; index == size() gives text().size().
  std::size_t byteOffset(std::size_t index) const { return boundaries_.at(index); }

  // Characters [from, to), with both clamped into [0, size()] and from <= to.
  std::string slice(std::size_t from, std::size_t to) const;
  std::string prefix(std::size_t count) const { return slice(0, count); }
  std::string dropFirst(std::size_t count) const { return slice(count, size()); }

 private:
  std::string text_;
  std::vector<std::size_t> boundaries_;
};

}  // namespace platform::text
