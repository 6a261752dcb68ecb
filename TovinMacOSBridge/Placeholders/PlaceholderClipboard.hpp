#pragma once

#include "TovinMacOSBridge/IClipboard.hpp"

namespace tovin {

// Stands in for the clipboard until it is built: the history switch is kept, copying fails
// with a log line.
class PlaceholderClipboard final : public IClipboard {
 public:
  bool avoidHistory() const override { return avoidHistory_; }
  void setAvoidHistory(bool avoidHistory) override { avoidHistory_ = avoidHistory; }
  platform::Awaitable<void> copy(std::string text) override;

 private:
  bool avoidHistory_ = true;
};

}  // namespace tovin
