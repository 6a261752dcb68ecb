#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/AudioCaptureDevices.hpp"
#include "TovinMacOSBridge/Types.hpp"

namespace tovin {

// An id beginning with this prefix stands for the system default input, whichever it is now.
inline constexpr std::string_view kDefaultDevicePrefix = "TN_DEFAULT_";

// The synthetic default entry first, then one entry per input device in discovery order.
std::vector<AudioDeviceInfo> audioDeviceInfos(const platform::desktop::AudioCaptureDevices& devices);

// The display name for a device id as the recorder reports it.
std::string resolveDeviceName(const platform::desktop::AudioCaptureDevices& devices,
                              const std::optional<std::string>& deviceId);

}  // namespace tovin
