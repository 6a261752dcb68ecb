/*
 * Fills a forward and a reverse position table together and answers lookups from them.
 */
#include "TovinMacOSBridge/Accessibility/CursorMapping.hpp"

namespace tovin {
namespace {

std::int64_t lookUp(const std::map<std::int64_t, std::int64_t>& map, std::int64_t position) {
  const auto found = map.find(position);
  return found == map.end() ? -1 : found->second;
}

}  // namespace

void CursorMapping::addMapping(std::int64_t from, std::int64_t to) {
  originalToNorm[from] = to;
  // try_emplace keeps the earlier entry: after (4, 3) and (5, 3), both originals map to 3, but 3
  // maps back to 4.
  normToOriginal.try_emplace(to, from);
}

void CursorMapping::addSkippedPosition(std::int64_t position) { skippedPositions.insert(position); }

std::int64_t CursorMapping::originalToNormalized(std::int64_t position) const { return lookUp(originalToNorm, position); }

std::int64_t CursorMapping::normalizedToOriginal(std::int64_t position) const { return lookUp(normToOriginal, position); }

}  // namespace tovin
