#pragma once

#include "Platform/Runtime/SerialQueue.hpp"
#include "TovinMacOSBridge/Audio/AudioRecorderProtocol.hpp"

namespace tovin {

// Stands in for the microphone recorder until capture is built: starting or switching reports
// a fatal error to the delegate (on the recorder's delegate queue); stopping has nothing to
// deliver.
class PlaceholderAudioRecorder final : public AudioRecorderProtocol {
 public:
  static constexpr const char* unavailableText = "Microphone capture is not available on this system yet";

  PlaceholderAudioRecorder();
  ~PlaceholderAudioRecorder() override;

  void startRecording(const std::optional<std::string>& deviceId, std::weak_ptr<AudioRecorderDelegate> delegate) override;
  void stopRecording(std::function<void()> delivered) override;
  void cancelRecording() override {}
  void switchDevice(const std::string& deviceId) override;

 private:
  void reportUnavailable();

  std::weak_ptr<AudioRecorderDelegate> delegate_;
  platform::SerialQueue delegateQueue_;
};

}  // namespace tovin
