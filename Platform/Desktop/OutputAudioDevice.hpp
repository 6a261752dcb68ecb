#pragma once

#include <optional>

namespace platform::desktop {

// The default output device's volume and mute switch. Reads give nothing and writes false when
// there is no default output device or it lacks the control. Safe from any thread.
class OutputAudioDevice {
 public:
  virtual ~OutputAudioDevice() = default;

  // Scalar volume from 0 to 1.
  virtual std::optional<float> volume() const = 0;
  virtual bool setVolume(float volume) = 0;
  virtual std::optional<bool> isMuted() const = 0;
  virtual bool setMuted(bool muted) = 0;
};

}  // namespace platform::desktop
