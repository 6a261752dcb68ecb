#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Desktop/OutputAudioDevice.hpp"

namespace platform::desktop {

// One write to the simulated output device, or a pause between writes, in the order they came.
struct OutputDeviceEvent {
  enum class Kind { setVolume, setMute, pause };
  Kind kind;
  float volume = 0;        // setVolume: the value written, after clamping
  bool muted = false;      // setMute
  Duration pause{};        // pause
  bool operator==(const OutputDeviceEvent&) const = default;

  static OutputDeviceEvent volumeWrite(float value) { return {Kind::setVolume, value}; }
  static OutputDeviceEvent muteWrite(bool value) { return {Kind::setMute, 0, value}; }
  static OutputDeviceEvent pauseOf(Duration value) { return {Kind::pause, 0, false, value}; }
};

// A default output device (id 1) with a volume and a mute switch, at volume 0.5 and not muted.
// Tests can remove it or its mute control, make calls fail with a status, and read the journal
// of writes and pauses. Pauses are recorded and return at once.
class SimulatedOutputAudioDevice final : public OutputAudioDevice {
 public:
  static constexpr AudioDeviceID kDeviceID = 1;

  void setPresent(bool present);
  void setHasMuteControl(bool hasMuteControl);
  // Sets the state as the user would, outside the journal.
  void setUserVolume(float volume);
  void setUserMuted(bool muted);
  // Calls that answer `status` instead of acting (kAudioNoError: act again).
  void setVolumeReadStatus(AudioStatus status);
  void setVolumeWriteStatus(AudioStatus status);
  void setMuteWriteStatus(AudioStatus status);
  // After this many more successful volume writes, the next one fails with `status` (once).
  void failOneVolumeWriteAfter(int successfulWrites, AudioStatus status);
  // Writes of the mute switch succeed but leave it as it was (a device that ignores them).
  void setIgnoresMuteWrites(bool ignores);

  float currentVolume() const;
  bool isMutedNow() const;
  std::vector<OutputDeviceEvent> journal() const;
  void clearJournal();

  AudioStatus defaultOutputDevice(AudioDeviceID& device) const override;
  AudioStatus volume(AudioDeviceID device, float& volume) const override;
  AudioStatus setVolume(AudioDeviceID device, float volume) override;
  bool hasMute(AudioDeviceID device) const override;
  AudioStatus isMuteSettable(AudioDeviceID device, bool& settable) const override;
  AudioStatus mute(AudioDeviceID device, std::uint32_t& muted) const override;
  AudioStatus setMute(AudioDeviceID device, std::uint32_t muted) override;
  void pause(Duration duration) override;

 private:
  bool isDevice(AudioDeviceID device) const { return present_ && device == kDeviceID; }
  // What a call on `device` answers before it acts (mutex_ held): a bad device first, then the
  // status a test made the call answer.
  AudioStatus deviceStatus(AudioDeviceID device, AudioStatus configured) const {
    return isDevice(device) ? configured : kAudioBadDeviceError;
  }
  AudioStatus muteControlStatus(AudioDeviceID device) const {
    return deviceStatus(device, hasMuteControl_ ? kAudioNoError : kAudioUnknownPropertyError);
  }
  template <typename T>
  void assign(T& field, T value) {
    std::lock_guard lock(mutex_);
    field = std::move(value);
  }
  template <typename T>
  T read(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }

  mutable std::mutex mutex_;
  bool present_ = true;
  bool hasMuteControl_ = true;
  float volume_ = 0.5f;
  bool muted_ = false;
  AudioStatus volumeReadStatus_ = kAudioNoError;
  AudioStatus volumeWriteStatus_ = kAudioNoError;
  AudioStatus muteWriteStatus_ = kAudioNoError;
  std::optional<int> writesBeforeFailure_;
  AudioStatus scheduledFailure_ = kAudioNoError;
  bool ignoresMuteWrites_ = false;
  std::vector<OutputDeviceEvent> journal_;
};

}  // namespace platform::desktop
