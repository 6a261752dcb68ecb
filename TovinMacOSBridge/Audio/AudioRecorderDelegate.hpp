#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tovin {

class AudioRecorderProtocol;

// The microphone recorder's callbacks. The recorder holds its delegate weakly.
class AudioRecorderDelegate {
 public:
  virtual ~AudioRecorderDelegate() = default;

  // One chunk of little-endian float32 samples, 16 kHz mono; its duration is the sample count
  // / 16000 * 1000 ms. On the recorder's delegate queue.
  virtual void audioRecorderDidReceiveAudioChunk(AudioRecorderProtocol& recorder, const std::vector<std::uint8_t>& chunk,
                                                 double chunkDurationMs) = 0;
  // Capture started on `deviceId`. Main thread.
  virtual void audioRecorderDidStart(AudioRecorderProtocol& recorder, const std::optional<std::string>& deviceId) = 0;
  // A RecorderError, or any other error passed through from the platform. Delegate queue.
  virtual void audioRecorderDidEncounterError(AudioRecorderProtocol& recorder, const std::exception& error) = 0;
  // The input now in use after switchDevice(). Main thread.
  virtual void audioRecorderDeviceDidChange(AudioRecorderProtocol& recorder,
                                            const std::optional<std::string>& deviceId) = 0;
};

}  // namespace tovin
