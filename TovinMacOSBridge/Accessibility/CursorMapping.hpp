#pragma once

#include <cstdint>
#include <map>
#include <set>

namespace tovin {

// Which original character positions survive a normalisation and where they land. Positions
// count user-perceived characters.
class CursorMapping {
 public:
  // original position -> its position in the normalised text
  std::map<std::int64_t, std::int64_t> originalToNorm;
  // normalised position -> the first original position mapped onto it
  std::map<std::int64_t, std::int64_t> normToOriginal;
  // original positions of the characters the normalisation removed
  std::set<std::int64_t> skippedPositions;

  // Records that original `from` lands on normalised `to`; the first original position mapped
  // onto a normalised position stays its reverse mapping.
  void addMapping(std::int64_t from, std::int64_t to);
  void addSkippedPosition(std::int64_t position);

  // The mapped position, or -1 for a position without an entry.
  std::int64_t originalToNormalized(std::int64_t position) const;
  std::int64_t normalizedToOriginal(std::int64_t position) const;
};

}  // namespace tovin
