#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/Desktop/AudioCaptureDevices.hpp"
#include "Platform/Runtime/Clock.hpp"

namespace platform::desktop {

// What a simulated input device hears and how it hands it out: buffers of `framesPerBuffer`
// frames in `format`, one every framesPerBuffer / sampleRate seconds of the devices' clock.
struct SimulatedCaptureSource {
  // Writes `frames` interleaved float frames (format.channels samples each) of the device's
  // signal, starting at frame `first`. Called on the stream's thread; must be thread-safe.
  using Signal = std::function<void(std::uint64_t first, std::uint32_t frames, float* interleaved)>;

  CaptureFormat format;
  std::uint32_t framesPerBuffer = 480;
  Signal signal;

  static SimulatedCaptureSource silence(CaptureFormat format, std::uint32_t framesPerBuffer);
  static SimulatedCaptureSource sine(CaptureFormat format, std::uint32_t framesPerBuffer, double frequency,
                                     float amplitude);
  // The file's audio at its own rate and channel count, delivered as `sampleType` and
  // `interleaved`, then silence. The file is read whole here; throws AudioFileError.
  static SimulatedCaptureSource wavFile(const std::filesystem::path& file, audio::SampleType sampleType,
                                        bool interleaved, std::uint32_t framesPerBuffer);
};

// Input devices, their capture and the microphone permission in memory. Starts with one
// built-in microphone (48 kHz mono, silent) as the default input and the permission granted.
// Streams are paced by the clock: with a ManualClock a test's advance() delivers every buffer
// due on its own thread, so a test runs as fast as it asks; with the system clock, in real time.
// A device removed while a stream captures from it ends that stream at its next buffer.
class SimulatedAudioCaptureDevices final : public AudioCaptureDevices {
 public:
  static constexpr const char* kBuiltInMicrophone = "BuiltInMicrophoneDevice";

  explicit SimulatedAudioCaptureDevices(Clock& clock = Clock::system());
  ~SimulatedAudioCaptureDevices() override;

  void setDevices(std::vector<CaptureDeviceInfo> devices, std::optional<std::string> defaultUid);
  // Adds (or replaces) a device with what it hears.
  void addDevice(CaptureDeviceInfo device, SimulatedCaptureSource source);
  // The device is unplugged: it leaves the list, and a stream from it fails.
  void removeDevice(const std::string& uid);
  void setDefaultDevice(std::optional<std::string> uid);
  // What the device hears; a device without a source hears silence at 48 kHz mono.
  void setSource(const std::string& uid, SimulatedCaptureSource source);
  void setPermission(CapturePermission permission);
  // The user's answer when the permission is asked for while not determined.
  void setAnswerToPermissionRequest(bool grant);
  // While held, permission requests wait for releasePermissionAnswer() (a user who has not
  // answered yet); the completion then runs on the releasing thread.
  void holdPermissionAnswer();
  void releasePermissionAnswer();
  // Streams open now.
  std::size_t openStreamCount() const;

  std::vector<CaptureDeviceInfo> inputDevices() const override;
  std::optional<CaptureDeviceInfo> defaultInputDevice() const override;
  CapturePermission permission() const override;
  void requestPermission(std::function<void(bool granted)> completion) override;
  std::unique_ptr<CaptureStream> openCaptureStream(const std::string& uid, CaptureCallbacks callbacks) override;

  struct Registry;

 private:
  bool answerPermissionLocked();

  Clock& clock_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace platform::desktop
