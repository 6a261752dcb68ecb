#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

// One pasteboard item: its data under each of its types ("public.utf8-plain-text", ...).
using PasteboardItem = std::map<std::string, std::string>;

inline constexpr const char* kPlainTextType = "public.utf8-plain-text";

// The general pasteboard. Every write raises the change count. Safe from any thread.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  virtual long changeCount() const = 0;
  virtual std::vector<PasteboardItem> items() const = 0;
  // Empties the pasteboard; returns the new change count.
  virtual long clearContents() = 0;
  // Appends items after clearContents(); false when nothing could be written.
  virtual bool writeItems(const std::vector<PasteboardItem>& items) = 0;
  // The first item's string of the plain-text type, if any.
  virtual std::optional<std::string> string() const = 0;
};

}  // namespace platform::desktop
