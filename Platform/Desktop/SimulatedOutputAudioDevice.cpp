#include "Platform/Desktop/SimulatedOutputAudioDevice.hpp"

#include <algorithm>

namespace platform::desktop {

void SimulatedOutputAudioDevice::setPresent(bool present) {
  std::lock_guard lock(mutex_);
  present_ = present;
}

void SimulatedOutputAudioDevice::setHasMuteControl(bool hasMuteControl) {
  std::lock_guard lock(mutex_);
  hasMuteControl_ = hasMuteControl;
}

std::optional<float> SimulatedOutputAudioDevice::volume() const {
  std::lock_guard lock(mutex_);
  if (!present_) return std::nullopt;
  return volume_;
}

bool SimulatedOutputAudioDevice::setVolume(float volume) {
  std::lock_guard lock(mutex_);
  if (!present_) return false;
  volume_ = std::clamp(volume, 0.0f, 1.0f);
  return true;
}

std::optional<bool> SimulatedOutputAudioDevice::isMuted() const {
  std::lock_guard lock(mutex_);
  if (!present_ || !hasMuteControl_) return std::nullopt;
  return muted_;
}

bool SimulatedOutputAudioDevice::setMuted(bool muted) {
  std::lock_guard lock(mutex_);
  if (!present_ || !hasMuteControl_) return false;
  muted_ = muted;
  return true;
}

}  // namespace platform::desktop
