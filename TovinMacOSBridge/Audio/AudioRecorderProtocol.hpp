#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TovinMacOSBridge/Audio/AudioRecorderDelegate.hpp"

namespace tovin {

// The microphone recorder: 16 kHz mono float32 in 100 ms chunks. Every operation returns at
// once and does its work on the recorder's own queues; results come through the delegate.
class AudioRecorderProtocol {
 public:
  virtual ~AudioRecorderProtocol() = default;

  // Opens `deviceId` (absent, empty or the default entry: the system default) after the
  // microphone permission check and starts capture. The delegate is held weakly.
  virtual void startRecording(const std::optional<std::string>& deviceId,
                              std::weak_ptr<AudioRecorderDelegate> delegate) = 0;
  // Stops capture and still delivers the last partial chunk. `delivered` runs once that chunk
  // (if any) has been handed to the delegate, also when nothing was recording; so a caller can
  // act on the complete recording.
  virtual void stopRecording(std::function<void()> delivered = {}) = 0;
  // Stops capture and drops the partial chunk.
  virtual void cancelRecording() = 0;
  // Reopens the input with `deviceId`, restarting capture when it was recording.
  virtual void switchDevice(const std::string& deviceId) = 0;
};

}  // namespace tovin
