#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::StringUtils {

// Levenshtein distance: the least number of single-element insertions, deletions and
// substitutions (each costing 1) that turn `a` into `b`. Holds an (m+1) x (n+1) table, so it is
// meant for words and short terms.
template <typename T>
std::size_t levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
  const std::size_t m = a.size();
  const std::size_t n = b.size();
  if (m == 0) return n;
  if (n == 0) return m;
  std::vector<std::vector<std::size_t>> d(m + 1, std::vector<std::size_t>(n + 1));
  for (std::size_t i = 0; i <= m; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= n; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= m; ++i) {
    for (std::size_t j = 1; j <= n; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min(std::min(d[i][j - 1] + 1, d[i - 1][j] + 1), d[i - 1][j - 1] + cost);
    }
  }
  return d[m][n];
}

// The user-perceived characters of UTF-8 text, each in its composed form, so canonically
// equivalent characters compare equal byte for byte. Callers that compare one text many times
// split it once and use the list form of the distance.
std::vector<std::string> comparableCharacters(std::string_view text);

// Over user-perceived characters of UTF-8 text; canonically equivalent characters are equal
// (a precomposed "é" equals "e" with a combining accent). Case matters.
std::size_t levenshteinDistance(std::string_view a, std::string_view b);

}  // namespace tessaro::StringUtils
