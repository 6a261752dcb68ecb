#pragma once

#include <cstdint>

#include "Platform/Runtime/Clock.hpp"

namespace platform::desktop {

// The id of an output device; 0 is no device.
using AudioDeviceID = std::uint32_t;
// The result of a device call: 0 is success, anything else the device's own failure code.
using AudioStatus = std::int32_t;

inline constexpr AudioStatus kAudioNoError = 0;
// Failure codes as the hardware layer spells them (four characters read as a big-endian number).
inline constexpr AudioStatus kAudioBadDeviceError = 0x21646576;        // '!dev'
inline constexpr AudioStatus kAudioUnknownPropertyError = 0x77686f3f;  // 'who?'
inline constexpr AudioStatus kAudioUnspecifiedError = 0x77686174;      // 'what'

// The default output device's volume and mute switch, reached call by call as a hardware layer
// offers them: every read and write names the device and answers a status. Safe from any thread.
class OutputAudioDevice {
 public:
  virtual ~OutputAudioDevice() = default;

  // The current default output device; `device` is 0 when there is none.
  virtual AudioStatus defaultOutputDevice(AudioDeviceID& device) const = 0;
  // Scalar volume from 0 to 1.
  virtual AudioStatus volume(AudioDeviceID device, float& volume) const = 0;
  virtual AudioStatus setVolume(AudioDeviceID device, float volume) = 0;
  virtual bool hasMute(AudioDeviceID device) const = 0;
  virtual AudioStatus isMuteSettable(AudioDeviceID device, bool& settable) const = 0;
  virtual AudioStatus mute(AudioDeviceID device, std::uint32_t& muted) const = 0;
  virtual AudioStatus setMute(AudioDeviceID device, std::uint32_t muted) = 0;

  // Waits between two volume steps of a fade. A real device sleeps the calling thread; a
  // simulated one may just record the pause, so that tests of fades need not wait.
  virtual void pause(Duration duration) = 0;
};

}  // namespace platform::desktop
