#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

// A row of a list of rows whose length is not the one every row must have. Operations that lay
// a caller's rows side by side (into one flat buffer, or value by value against the first row)
// look for one before reading anything, so a short row is refused instead of read past its end.
struct RaggedRow {
  std::size_t index = 0;     // position of the row in the list
  std::size_t length = 0;    // its length
  std::size_t expected = 0;  // the length every row must have

  // "<row> <index> has <length> values, <reference> <expected>", e.g. "row 2 has 255 values,
  // the first row 256".
  std::string describe(std::string_view row = "row", std::string_view reference = "the first row") const {
    return std::string(row) + " " + std::to_string(index) + " has " + std::to_string(length) + " values, " +
           std::string(reference) + " " + std::to_string(expected);
  }
};

// The first row of `rows` that does not hold `expected` values, if any.
template <typename Rows>
std::optional<RaggedRow> findRaggedRow(const Rows& rows, std::size_t expected) {
  std::size_t index = 0;
  for (const auto& row : rows) {
    if (row.size() != expected) return RaggedRow{index, row.size(), expected};
    ++index;
  }
  return std::nullopt;
}

// The first row of `rows` whose length differs from the first row's, if any.
template <typename Rows>
std::optional<RaggedRow> findRaggedRow(const Rows& rows) {
  if (rows.size() == 0) return std::nullopt;
  return findRaggedRow(rows, rows.begin()->size());
}

// Throws makeError(text) when a row's length differs from the first row's; the text is
// `context` + ": " + the ragged row's description. Each caller passes its own error type.
template <typename Rows, typename MakeError>
void requireUniformRows(const Rows& rows, std::string_view context, MakeError&& makeError) {
  if (const auto ragged = findRaggedRow(rows)) throw makeError(std::string(context) + ": " + ragged->describe());
}

}  // namespace tessaro
