#pragma once

#include <memory>
#include <optional>

#include "Platform/Desktop/OutputAudioDevice.hpp"
#include "Platform/Desktop/PulseConnection.hpp"

namespace platform::desktop {

// The default sink of a PulseAudio-compatible sound server as the output device: its id is the
// sink's index plus one (0 stays "no device"), its volume the loudest channel's level as a
// fraction of the server's normal level (what volume controls show as a percentage; above 100%
// reads as 1), and its mute switch. Writing a volume scales every channel alike, so the balance
// stays. Every call asks the server and waits for its answer (a bounded time: a slow or lost
// server answers kAudioUnspecifiedError), so call it from a background queue; pauses sleep the
// calling thread.
class PulseOutputAudioDevice final : public OutputAudioDevice {
 public:
  explicit PulseOutputAudioDevice(std::shared_ptr<PulseConnection> connection);

  AudioStatus defaultOutputDevice(AudioDeviceID& device) const override;
  AudioStatus volume(AudioDeviceID device, float& volume) const override;
  AudioStatus setVolume(AudioDeviceID device, float volume) override;
  bool hasMute(AudioDeviceID device) const override;
  AudioStatus isMuteSettable(AudioDeviceID device, bool& settable) const override;
  AudioStatus mute(AudioDeviceID device, std::uint32_t& muted) const override;
  AudioStatus setMute(AudioDeviceID device, std::uint32_t muted) override;
  void pause(Duration duration) override;

  struct Sink;

 private:
  // The sink `device` stands for, read from the server now.
  AudioStatus readSink(AudioDeviceID device, Sink& sink) const;
  AudioStatus write(AudioDeviceID device, bool muteSwitch, float volume, bool muted);

  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace platform::desktop
