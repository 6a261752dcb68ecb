#include <gtest/gtest.h>

#include "Platform/Desktop/SimulatedAudioCaptureDevices.hpp"
#include "TovinMacOSBridge/Audio/InputDeviceDiscovery.hpp"

namespace input_device_discovery_tests {

namespace {

using platform::desktop::CaptureDeviceInfo;
using platform::desktop::SimulatedAudioCaptureDevices;
using tovin::AudioDeviceInfo;

const CaptureDeviceInfo builtIn{"BuiltIn", "Built-in Microphone"};
const CaptureDeviceInfo usb{"usb", "USB Microphone"};

// The names the main application shows: with no input at all the list still offers the
// default entry, under a name of its own.
TEST(InputDeviceDiscoveryTest, WithoutAnInputDeviceTheListHoldsOnlyTheDefaultEntry) {
  SimulatedAudioCaptureDevices devices;
  devices.setDevices({}, std::nullopt);
  EXPECT_EQ(tovin::audioDeviceInfos(devices),
            (std::vector<AudioDeviceInfo>{{"TN_DEFAULT_", "Default Microphone", true, "unknown"}}));
}

struct NameCase {
  const char* name;
  std::optional<std::string> defaultUid;
  std::optional<std::string> deviceId;
  const char* expected;
};

// Test names and failure messages show the case's name.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ResolvedDeviceNames : public testing::TestWithParam<NameCase> {};

TEST_P(ResolvedDeviceNames, NameTheDefaultInputOrTheFallbackOfTheKindOfId) {
  SimulatedAudioCaptureDevices devices;
  devices.setDevices({builtIn, usb}, GetParam().defaultUid);
  EXPECT_EQ(tovin::resolveDeviceName(devices, GetParam().deviceId), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    InputDeviceDiscovery, ResolvedDeviceNames,
    testing::Values(
        // No default input: the fallback says which kind of id it was.
        NameCase{"SyntheticIdWithoutDefault", std::nullopt, "TN_DEFAULT_usb", "Default"},
        NameCase{"BarePrefixWithoutDefault", std::nullopt, "TN_DEFAULT_", "Default"},
        NameCase{"UnknownIdWithoutDefault", std::nullopt, "gone", "Default Device"},
        NameCase{"OtherCaseWithoutDefault", std::nullopt, "USB", "Default Device"},
        NameCase{"EmptyIdWithoutDefault", std::nullopt, "", "Default Device"},
        NameCase{"AbsentIdWithoutDefault", std::nullopt, std::nullopt, "Default Device"},
        NameCase{"KnownIdWithoutDefault", std::nullopt, "usb", "USB Microphone"},
        // A default input names every id that is not a known device's.
        NameCase{"SyntheticIdWithDefault", "BuiltIn", "TN_DEFAULT_usb", "Built-in Microphone"},
        NameCase{"UnknownIdWithDefault", "BuiltIn", "gone", "Built-in Microphone"},
        NameCase{"AbsentIdWithDefault", "BuiltIn", std::nullopt, "Built-in Microphone"},
        NameCase{"KnownIdWithDefault", "BuiltIn", "usb", "USB Microphone"}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace input_device_discovery_tests
