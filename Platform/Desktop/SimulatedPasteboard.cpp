/*
 * Implements the in-memory pasteboard; each method holds the mutex for its whole body and hands
 * out copies.
 */
#include "Platform/Desktop/SimulatedPasteboard.hpp"

namespace platform::desktop {

long SimulatedPasteboard::changeCount() const {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

std::vector<PasteboardItem> SimulatedPasteboard::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

long SimulatedPasteboard::clearContents() {
  std::lock_guard lock(mutex_);
  items_.clear();
  return ++changeCount_;
}

bool SimulatedPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
  std::lock_guard lock(mutex_);
  // Appends, so replacing the contents takes a clearContents() first; that pair raises the change
  // count by 2.
  items_.insert(items_.end(), items.begin(), items.end());
  ++changeCount_;
  return true;
}

std::optional<std::string> SimulatedPasteboard::string() const {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  // Only the first item is searched; plain text in a later one is not found.
  auto it = items_.front().find(kPlainTextType);
  if (it == items_.front().end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::desktop
