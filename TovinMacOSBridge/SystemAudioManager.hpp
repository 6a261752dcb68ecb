#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "Platform/Desktop/OutputAudioDevice.hpp"
#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/SerialQueue.hpp"
#include "TovinMacOSBridge/Audio/ISystemAudioManager.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

// Silences the default output device while the user dictates and restores it afterwards: mute
// fades the volume down and mutes, remembering the volume; unmute clears the mute and brings the
// volume back, each checked by reading the device again. It only undoes its own muting: output
// the user muted is left alone.
//
// Every mute and unmute runs on the manager's serial queue, one at a time and in request order;
// the state (did we mute, the saved volume, the cached reading) is guarded by a shared lock.
// The queue belongs to the manager: destroying it drops what is queued and joins the queue.
class SystemAudioManager final : public ISystemAudioManager {
 public:
  struct VolumeSettings {
    float volume = 0;
    bool muted = false;
    bool operator==(const VolumeSettings&) const = default;
  };

  static constexpr platform::Duration cacheValidityDuration = std::chrono::milliseconds(500);
  static constexpr bool useFadeOut = true;
  static constexpr double fadeOutDuration = 0.4;
  static constexpr double fadeInDuration = 0.2;
  static constexpr int fadeSteps = 10;

  // `clock` dates the cached reading; the device's pause() times the fades.
  static std::shared_ptr<SystemAudioManager> create(platform::desktop::OutputAudioDevice& device,
                                                    platform::Clock& clock = platform::Clock::system());
  ~SystemAudioManager() override;

  void mute() override;
  void unmute() override;
  bool waitUntilIdle(platform::Duration timeout) override;

  bool didMuteAudio() const;
  std::optional<float> savedVolume() const;

 private:
  SystemAudioManager(platform::desktop::OutputAudioDevice& device, platform::Clock& clock);

  void muteSync();
  void unmuteSync();
  // Answers whether every write succeeded.
  bool fadeVolume(float from, float to, double duration);
  platform::desktop::AudioDeviceID obtainDefaultOutputDevice();
  std::optional<VolumeSettings> getVolumeSettingsSync();
  bool setSystemMute(bool muted);
  bool setSystemVolume(float volume);
  void setState(bool didMute, std::optional<float> saved);
  std::optional<VolumeSettings> getCachedVolumeSettings() const;
  void setCachedVolumeSettings(const VolumeSettings& settings);
  void invalidateCache();

  platform::desktop::OutputAudioDevice& device_;
  platform::Clock& clock_;
  TovinLogger& logger_;

  mutable std::shared_mutex stateMutex_;
  bool didMuteAudio_ = false;
  std::optional<float> savedVolume_;
  std::optional<VolumeSettings> cachedVolumeSettings_;
  std::optional<platform::SteadyTime> cacheTimestamp_;

  std::atomic<bool> closing_{false};
  std::unique_ptr<platform::SerialQueue> audioQueue_ = std::make_unique<platform::SerialQueue>("com.tovin.audioManager");
};

}  // namespace tovin
