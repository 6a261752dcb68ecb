/*
 * Answers audio device calls from fields that tests set, all guarded by one mutex. The test-side
 * one-line setters and getters go through assign() and read(), which take the lock themselves, so
 * they must not be called with it held. The device calls lock first, then check the device id and
 * any configured status before they touch state. Successful writes and pauses join the journal in
 * the order they get the lock; a failed write changes neither the state nor the journal.
 */
#include "Platform/Desktop/SimulatedOutputAudioDevice.hpp"

#include <algorithm>

namespace platform::desktop {

void SimulatedOutputAudioDevice::setPresent(bool present) { assign(present_, present); }
void SimulatedOutputAudioDevice::setHasMuteControl(bool hasMuteControl) { assign(hasMuteControl_, hasMuteControl); }
// Clamped as in setVolume(), so the stored volume stays within 0 to 1: 1.5 is kept as 1.0.
void SimulatedOutputAudioDevice::setUserVolume(float volume) { assign(volume_, std::clamp(volume, 0.0f, 1.0f)); }
void SimulatedOutputAudioDevice::setUserMuted(bool muted) { assign(muted_, muted); }
void SimulatedOutputAudioDevice::setVolumeReadStatus(AudioStatus status) { assign(volumeReadStatus_, status); }
void SimulatedOutputAudioDevice::setVolumeWriteStatus(AudioStatus status) { assign(volumeWriteStatus_, status); }
void SimulatedOutputAudioDevice::setMuteWriteStatus(AudioStatus status) { assign(muteWriteStatus_, status); }
void SimulatedOutputAudioDevice::setIgnoresMuteWrites(bool ignores) { assign(ignoresMuteWrites_, ignores); }

void SimulatedOutputAudioDevice::failOneVolumeWriteAfter(int successfulWrites, AudioStatus status) {
  std::lock_guard lock(mutex_);
  // Replaces a countdown that is still pending; there is one at a time.
  writesBeforeFailure_ = successfulWrites;
  scheduledFailure_ = status;
}

float SimulatedOutputAudioDevice::currentVolume() const { return read(volume_); }
bool SimulatedOutputAudioDevice::isMutedNow() const { return read(muted_); }
std::vector<OutputDeviceEvent> SimulatedOutputAudioDevice::journal() const { return read(journal_); }

void SimulatedOutputAudioDevice::clearJournal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

AudioStatus SimulatedOutputAudioDevice::defaultOutputDevice(AudioDeviceID& device) const {
  std::lock_guard lock(mutex_);
  // A missing device is reported as id 0 with a success status, so a caller must check the id as
  // well.
  device = present_ ? kDeviceID : 0;
  return kAudioNoError;
}

AudioStatus SimulatedOutputAudioDevice::volume(AudioDeviceID device, float& volume) const {
  std::lock_guard lock(mutex_);
  // On failure `volume` keeps whatever the caller had in it.
  if (const AudioStatus status = deviceStatus(device, volumeReadStatus_); status != kAudioNoError) return status;
  volume = volume_;
  return kAudioNoError;
}

AudioStatus SimulatedOutputAudioDevice::setVolume(AudioDeviceID device, float volume) {
  std::lock_guard lock(mutex_);
  if (const AudioStatus status = deviceStatus(device, volumeWriteStatus_); status != kAudioNoError) return status;
  // With a count of 2, two writes go through (2 to 1, 1 to 0); the third finds 0, fails and ends
  // the countdown. Writes refused by the check above do not count.
  if (writesBeforeFailure_ && (*writesBeforeFailure_)-- == 0) {
    writesBeforeFailure_.reset();
    return scheduledFailure_;
  }
  volume_ = std::clamp(volume, 0.0f, 1.0f);
  journal_.push_back(OutputDeviceEvent::volumeWrite(volume_));
  return kAudioNoError;
}

bool SimulatedOutputAudioDevice::hasMute(AudioDeviceID device) const {
  std::lock_guard lock(mutex_);
  return isDevice(device) && hasMuteControl_;
}

AudioStatus SimulatedOutputAudioDevice::isMuteSettable(AudioDeviceID device, bool& settable) const {
  std::lock_guard lock(mutex_);
  if (const AudioStatus status = muteControlStatus(device); status != kAudioNoError) return status;
  settable = true;
  return kAudioNoError;
}

AudioStatus SimulatedOutputAudioDevice::mute(AudioDeviceID device, std::uint32_t& muted) const {
  std::lock_guard lock(mutex_);
  if (const AudioStatus status = muteControlStatus(device); status != kAudioNoError) return status;
  muted = muted_ ? 1 : 0;
  return kAudioNoError;
}

AudioStatus SimulatedOutputAudioDevice::setMute(AudioDeviceID device, std::uint32_t muted) {
  std::lock_guard lock(mutex_);
  if (const AudioStatus status = muteControlStatus(device); status != kAudioNoError) return status;
  // Comes after the device and control checks, so a missing mute control is reported ahead of this
  // status.
  if (muteWriteStatus_ != kAudioNoError) return muteWriteStatus_;
  if (!ignoresMuteWrites_) muted_ = muted != 0;
  // Records the value asked for, even when the switch ignored it.
  journal_.push_back(OutputDeviceEvent::muteWrite(muted != 0));
  return kAudioNoError;
}

void SimulatedOutputAudioDevice::pause(Duration duration) {
  std::lock_guard lock(mutex_);
  journal_.push_back(OutputDeviceEvent::pauseOf(duration));
}

}  // namespace platform::desktop
