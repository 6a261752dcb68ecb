#pragma once

#include "TovinMacOSBridge/IKeyboardManager.hpp"

namespace tovin {

// Stands in for the keyboard manager until the global keyboard tap is built: no shortcut ever
// fires. Every configuration is answered with a logged failure passed to the delegate.
class PlaceholderKeyboardManager final : public IKeyboardManager {
 public:
  static constexpr const char* unavailableText =
      "Global shortcuts are unavailable: the keyboard event tap is not built on this system yet";

  std::weak_ptr<KeyboardEventDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<KeyboardEventDelegate> delegate) override { delegate_ = std::move(delegate); }
  void setupMonitoring(const BridgeConfig& config) override;
  void ensureTapEnabled() override {}
  void setIsRecordingShortcut(bool) override {}
  void removeMonitoring() override {}
  void cancelScheduledStop() override {}
  void setLongTypingDetector(LongTypingDetector*) override {}

 private:
  std::weak_ptr<KeyboardEventDelegate> delegate_;
};

}  // namespace tovin
