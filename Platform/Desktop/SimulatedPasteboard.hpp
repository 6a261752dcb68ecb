/*
 * Declares a pasteboard held in memory, whose items and change count share one mutex.
 */
#pragma once

#include <mutex>

#include "Platform/Desktop/Pasteboard.hpp"

namespace platform::desktop {

class SimulatedPasteboard final : public Pasteboard {
 public:
  long changeCount() const override;
  std::vector<PasteboardItem> items() const override;
  long clearContents() override;
  bool writeItems(const std::vector<PasteboardItem>& items) override;
  std::optional<std::string> string() const override;

 private:
  mutable std::mutex mutex_;
  std::vector<PasteboardItem> items_;
  // Rises by one per clear or write call, even when no items are involved.
  long changeCount_ = 0;
};

}  // namespace platform::desktop
