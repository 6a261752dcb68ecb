/*
 * Mutes the default output device, optionally fading it out first, and later restores the volume
 * it had. Requests are queued, so the device work runs on the audio queue and callers return at
 * once. A mute claims the output by saving its volume under the state lock; an unmute acts only on
 * such a claim and releases it after reading the device back. Device readings are cached for a
 * short time, so the cache is dropped before each read that verifies a change.
 */
#include "TovinMacOSBridge/SystemAudioManager.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <mutex>
#include <string>

namespace tovin {

namespace {

using platform::desktop::AudioDeviceID;
using platform::desktop::AudioStatus;
using platform::desktop::kAudioNoError;

// The shortest decimal text that reads back as the same 32-bit float.
std::string floatText(float value) {
  char text[32];
  // to_chars writes no terminator, so the returned end pointer bounds the string; 0.25f gives
  // "0.25".
  auto end = std::to_chars(text, text + sizeof(text), value).ptr;
  return std::string(text, end);
}

std::string statusText(AudioStatus status) { return std::to_string(status); }

}  // namespace

std::shared_ptr<SystemAudioManager> SystemAudioManager::create(platform::desktop::OutputAudioDevice& device,
                                                               platform::Clock& clock) {
  return std::shared_ptr<SystemAudioManager>(new SystemAudioManager(device, clock));
}

SystemAudioManager::SystemAudioManager(platform::desktop::OutputAudioDevice& device, platform::Clock& clock)
    : device_(device), clock_(clock), logger_(TovinLogger::shared()) {}

// Queued work refers to the manager directly: it is dropped once the manager is closing, and
// the queue's thread is joined here (after the mute or unmute in progress, if any), so nothing
// runs on the device once this returns.
SystemAudioManager::~SystemAudioManager() {
  // Set before the reset, so that jobs still waiting see the flag and skip the device.
  closing_ = true;
  audioQueue_.reset();
}

void SystemAudioManager::mute() {
  audioQueue_->async([this] {
    if (!closing_) muteSync();
  });
}

void SystemAudioManager::unmute() {
  audioQueue_->async([this] {
    if (!closing_) unmuteSync();
  });
}

bool SystemAudioManager::waitUntilIdle(platform::Duration timeout) {
  // A job on the audio queue cannot wait for a marker queued behind itself: it would only run into
  // the timeout.
  if (audioQueue_->isCurrent()) return true;
  // Shared with the queued job, which may run after a timeout has ended this call and must still
  // find the promise alive.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  audioQueue_->async([done] { done->set_value(); });
  return finished.wait_for(timeout) == std::future_status::ready;
}

bool SystemAudioManager::didMuteAudio() const {
  std::shared_lock lock(stateMutex_);
  return didMuteAudio_;
}

std::optional<float> SystemAudioManager::savedVolume() const {
  std::shared_lock lock(stateMutex_);
  return savedVolume_;
}

// ---------------------------------------------------------------------------------------------
// Muting and unmuting (audio queue)

void SystemAudioManager::muteSync() {
  const auto settings = getVolumeSettingsSync();
  if (!settings) {
    logger_.error("Failed to get current volume settings for mute");
    return;
  }
  {
    // Decide and claim in one step, before the device is touched.
    std::unique_lock lock(stateMutex_);
    // A second mute keeps the first saved volume, and an output that was already muted is not
    // claimed, so unmute() will leave it muted.
    if (didMuteAudio_ || settings->muted) return;
    savedVolume_ = settings->volume;
    didMuteAudio_ = true;
  }
  // At volume 0 there is nothing to fade, so the mute switch is set directly.
  const bool faded = useFadeOut && settings->volume > 0;
  bool done;
  if (faded) {
    done = fadeVolume(settings->volume, 0, fadeOutDuration);
    // The result is not needed here: the check below reads the mute state back and catches a
    // switch that did not take.
    if (done) setSystemMute(true);
  } else {
    done = setSystemMute(true);
  }
  const char* failure = nullptr;
  if (!done) {
    failure = "Failed to execute mute";
  } else {
    // Without this the check could be answered from the settings cached before the mute.
    invalidateCache();
    const auto check = getVolumeSettingsSync();
    // Settings that cannot be read do not count as a failure; the claim then stays, so unmute()
    // can still restore the volume.
    if (check && !check->muted) failure = "Mute verification failed";
  }
  if (!failure) return;
  logger_.error(failure);
  setState(false, std::nullopt);
  // Forgetting the saved volume would leave the user's output faded to silence for good.
  if (faded) setSystemVolume(settings->volume);
}

void SystemAudioManager::unmuteSync() {
  bool didMute;
  std::optional<float> saved;
  {
    std::shared_lock lock(stateMutex_);
    didMute = didMuteAudio_;
    saved = savedVolume_;
  }
  if (!didMute) return;
  // The mute is lifted before the volume rises, so the fade-in can be heard. On failure the claim
  // is kept and a later unmute() tries again.
  if (!setSystemMute(false)) {
    logger_.error("Failed to execute unmute");
    return;
  }
  if (saved) {
    const auto current = getVolumeSettingsSync();
    const float currentVolume = current ? current->volume : 0.0f;
    // An unreadable volume counts as 0. With 0.6 saved, a current 0 differs by 0.6 and fades in,
    // while 0.595 differs by 0.005 and is set in one call.
    const bool restored = std::abs(currentVolume - *saved) > 0.01f ? fadeVolume(currentVolume, *saved, fadeInDuration)
                                                                   : setSystemVolume(*saved);
    if (!restored) {
      logger_.error("Failed to execute unmute");
      return;
    }
  }
  invalidateCache();
  const auto check = getVolumeSettingsSync();
  if (!check) return;
  // The same 0.01 tolerance as above allows for a device that rounds its volume; the claim is
  // released only when this holds.
  const bool succeeded = !check->muted && (!saved || std::abs(check->volume - *saved) <= 0.01f);
  if (succeeded) {
    setState(false, std::nullopt);
    return;
  }
  logger_.error("Unmute verification failed - muted: " + std::string(check->muted ? "true" : "false") +
                ", volume: " + floatText(check->volume) + ", expected: " + floatText(saved.value_or(check->volume)));
}

bool SystemAudioManager::fadeVolume(float from, float to, double duration) {
  // Signed, so one formula serves both directions. Were fadeSteps 10, fading 0.5 to 0 would give
  // 0.05 and a first volume of 0.45; fading 0 to 0.5 would give -0.05 and a first volume of 0.05.
  const float delta = (from - to) / static_cast<float>(fadeSteps);
  const auto pause = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(duration / fadeSteps));
  for (int step = 0; step < fadeSteps; ++step) {
    float volume = from - delta * static_cast<float>(step + 1);
    // Keeps float rounding from carrying a step past the target.
    volume = from >= to ? std::max(volume, to) : std::min(volume, to);
    if (!setSystemVolume(volume)) {
      logger_.error("Failed to set volume during fade at step " + std::to_string(step));
      return false;
    }
    // No pause follows the last step, so the pauses add up to one share less than the duration.
    if (step + 1 < fadeSteps) device_.pause(pause);
  }
  return setSystemVolume(to);
}

// ---------------------------------------------------------------------------------------------
// The device (audio queue)

AudioDeviceID SystemAudioManager::obtainDefaultOutputDevice() {
  AudioDeviceID device = 0;
  const AudioStatus status = device_.defaultOutputDevice(device);
  if (status != kAudioNoError) {
    logger_.error("Failed to get default output device: " + statusText(status));
    // 0 stands for "no device" to the callers, which give up on it.
    return 0;
  }
  return device;
}

std::optional<SystemAudioManager::VolumeSettings> SystemAudioManager::getVolumeSettingsSync() {
  // Only a full reading is cached, so after a failure the next call asks the device again.
  if (auto cached = getCachedVolumeSettings()) return cached;
  const AudioDeviceID device = obtainDefaultOutputDevice();
  if (device == 0) {
    logger_.error("No default output device found");
    return std::nullopt;
  }
  VolumeSettings settings;
  if (const AudioStatus status = device_.volume(device, settings.volume); status != kAudioNoError) {
    logger_.error("Failed to get volume: " + statusText(status));
    return std::nullopt;
  }
  if (device_.hasMute(device)) {
    std::uint32_t muted = 0;
    if (const AudioStatus status = device_.mute(device, muted); status != kAudioNoError) {
      logger_.warning("Failed to get mute state: " + statusText(status));
      // The volume is still useful without the mute state, so the output is taken as not muted.
      muted = 0;
    }
    settings.muted = muted != 0;
  }
  setCachedVolumeSettings(settings);
  return settings;
}

bool SystemAudioManager::setSystemMute(bool muted) {
  const AudioDeviceID device = obtainDefaultOutputDevice();
  if (device == 0) {
    logger_.error("No default output device found");
    return false;
  }
  if (!device_.hasMute(device)) {
    logger_.error("Device does not support mute");
    return false;
  }
  bool settable = false;
  // A failed query is treated like a switch that cannot be set.
  if (device_.isMuteSettable(device, settable) != kAudioNoError || !settable) {
    logger_.error("Mute property is not settable");
    return false;
  }
  if (const AudioStatus status = device_.setMute(device, muted ? 1 : 0); status != kAudioNoError) {
    logger_.error("Failed to set mute: " + statusText(status));
    return false;
  }
  return true;
}

bool SystemAudioManager::setSystemVolume(float volume) {
  const AudioDeviceID device = obtainDefaultOutputDevice();
  if (device == 0) {
    logger_.error("No default output device found");
    return false;
  }
  if (const AudioStatus status = device_.setVolume(device, std::clamp(volume, 0.0f, 1.0f)); status != kAudioNoError) {
    logger_.error("Failed to set volume: " + statusText(status));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// State and cache

void SystemAudioManager::setState(bool didMute, std::optional<float> saved) {
  // Both fields change under one lock, so unmuteSync() cannot read a claim with another claim's
  // volume.
  std::unique_lock lock(stateMutex_);
  didMuteAudio_ = didMute;
  savedVolume_ = saved;
}

std::optional<SystemAudioManager::VolumeSettings> SystemAudioManager::getCachedVolumeSettings() const {
  std::shared_lock lock(stateMutex_);
  // A reading exactly as old as the validity period has already expired.
  if (cachedVolumeSettings_ && cacheTimestamp_ && clock_.now() - *cacheTimestamp_ < cacheValidityDuration) {
    return cachedVolumeSettings_;
  }
  return std::nullopt;
}

void SystemAudioManager::setCachedVolumeSettings(const VolumeSettings& settings) {
  std::unique_lock lock(stateMutex_);
  cachedVolumeSettings_ = settings;
  cacheTimestamp_ = clock_.now();
}

void SystemAudioManager::invalidateCache() {
  std::unique_lock lock(stateMutex_);
  cachedVolumeSettings_.reset();
  cacheTimestamp_.reset();
}

}  // namespace tovin
