#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"

namespace platform::desktop {

struct CaptureDeviceInfo {
  std::string uid;   // stable unique id
  std::string name;  // display name
  bool operator==(const CaptureDeviceInfo&) const = default;
};

enum class CapturePermission { notDetermined, restricted, denied, authorized };

// The format a capture device says its buffers have. It is the device's own description, so it
// may be one no PCM buffer can hold (a rate of 0, no channels); the consumer checks it.
struct CaptureFormat {
  audio::SampleType sampleType = audio::SampleType::float32;
  double sampleRate = 48000;
  std::uint32_t channels = 1;
  bool interleaved = true;
  bool operator==(const CaptureFormat&) const = default;
};

// One block of captured audio: `frames` frames laid out as `format` says (interleaved: frame
// after frame; non-interleaved: one plane per channel, each `frames` samples long). The bytes are
// only valid during the callback that receives them.
struct CaptureBuffer {
  CaptureFormat format;
  std::uint32_t frames = 0;
  std::span<const std::byte> data;
};

// What a capture stream calls, on a thread of the implementation's choosing; both must be short
// (they normally queue work).
struct CaptureCallbacks {
  // Every captured buffer, in capture order.
  std::function<void(const CaptureBuffer&)> buffer;
  // The device went away or the stream broke; no buffer follows. Called at most once.
  std::function<void(const std::string& reason)> failed;
};

// A running capture from one input device. Destroying it stops the capture: once the destructor
// has returned, no callback runs any more.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

// The audio input devices, their capture and the microphone permission. Safe from any thread.
class AudioCaptureDevices {
 public:
  virtual ~AudioCaptureDevices() = default;

  // The connected input devices.
  virtual std::vector<CaptureDeviceInfo> inputDevices() const = 0;
  virtual std::optional<CaptureDeviceInfo> defaultInputDevice() const = 0;

  virtual CapturePermission permission() const = 0;
  // Asks the user when the permission is not determined; `completion` gets whether access is
  // granted, on a thread of the implementation's choosing.
  virtual void requestPermission(std::function<void(bool granted)> completion) = 0;

  // Starts capturing from the device `uid` in its own format. Throws platform::Error naming the
  // device when it is not connected or cannot be opened.
  virtual std::unique_ptr<CaptureStream> openCaptureStream(const std::string& uid, CaptureCallbacks callbacks) = 0;
};

}  // namespace platform::desktop
