/*
 * Lists the audio inputs and resolves ids to display names, asking the device source afresh on
 * each call and keeping no state between calls.
 */
#include "TovinMacOSBridge/Audio/InputDeviceDiscovery.hpp"

namespace tovin {

std::vector<AudioDeviceInfo> audioDeviceInfos(const platform::desktop::AudioCaptureDevices& devices) {
  const auto discovered = devices.inputDevices();
  const auto defaultDevice = devices.defaultInputDevice();
  const std::string defaultId = defaultDevice ? defaultDevice->uid : "";
  std::vector<AudioDeviceInfo> infos;
  infos.push_back({std::string(kDefaultDevicePrefix) + defaultId, defaultDevice ? defaultDevice->name : "Default Microphone",
                   true, "unknown"});
  for (const auto& device : discovered) {
    // The default device thus appears twice, as the synthetic entry and under its own uid, flagged
    // in both; without a default, no real device is flagged.
    infos.push_back({device.uid, device.name, defaultDevice && device.uid == defaultId, "unknown"});
  }
  return infos;
}

std::string resolveDeviceName(const platform::desktop::AudioCaptureDevices& devices,
                              const std::optional<std::string>& deviceId) {
  const auto discovered = devices.inputDevices();
  std::string fallback = "Default Device";
  if (deviceId && !deviceId->empty()) {
    if (deviceId->starts_with(kDefaultDevicePrefix)) {
      fallback = "Default";
    } else {
      for (const auto& device : discovered) {
        if (device.uid == *deviceId) return device.name;
      }
    }
  }
  // Reached for absent, empty, prefixed and no longer connected ids alike; the uid after a prefix
  // is not looked up.
  if (auto defaultDevice = devices.defaultInputDevice()) return defaultDevice->name;
  return fallback;
}

}  // namespace tovin
