#pragma once

#include <mutex>

#include "Platform/Desktop/OutputAudioDevice.hpp"

namespace platform::desktop {

// A default output device with a volume and a mute switch; tests can remove it or its mute
// control.
class SimulatedOutputAudioDevice final : public OutputAudioDevice {
 public:
  void setPresent(bool present);
  void setHasMuteControl(bool hasMuteControl);

  std::optional<float> volume() const override;
  bool setVolume(float volume) override;
  std::optional<bool> isMuted() const override;
  bool setMuted(bool muted) override;

 private:
  mutable std::mutex mutex_;
  bool present_ = true;
  bool hasMuteControl_ = true;
  float volume_ = 0.5f;
  bool muted_ = false;
};

}  // namespace platform::desktop
