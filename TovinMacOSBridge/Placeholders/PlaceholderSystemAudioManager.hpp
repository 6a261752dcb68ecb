#pragma once

#include "TovinMacOSBridge/Audio/ISystemAudioManager.hpp"

namespace tovin {

// Stands in for background-audio muting until it is built: mute() logs that nothing was muted,
// so unmute() has nothing to restore.
class PlaceholderSystemAudioManager final : public ISystemAudioManager {
 public:
  void mute() override;
  void unmute() override {}
  bool waitUntilIdle(platform::Duration) override { return true; }
};

}  // namespace tovin
