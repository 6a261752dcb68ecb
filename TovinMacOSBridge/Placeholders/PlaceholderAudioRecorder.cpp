/*
 * Answers each start or device switch with a logged error and a matching report to the delegate on
 * a serial queue. The stop callback goes through the same queue, so an error reported earlier
 * arrives before it.
 */
#include "TovinMacOSBridge/Placeholders/PlaceholderAudioRecorder.hpp"

#include "Platform/Runtime/Error.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

PlaceholderAudioRecorder::PlaceholderAudioRecorder() : delegateQueue_("com.tovin.recorder.delegate") {}

// The queue's destructor runs what is queued; the queued work holds the delegate weakly only.
PlaceholderAudioRecorder::~PlaceholderAudioRecorder() = default;

void PlaceholderAudioRecorder::startRecording(const std::optional<std::string>&,
                                              std::weak_ptr<AudioRecorderDelegate> delegate) {
  delegate_ = std::move(delegate);
  reportUnavailable();
}

void PlaceholderAudioRecorder::stopRecording(std::function<void()> delivered) {
  if (delivered) delegateQueue_.async(std::move(delivered));
}

void PlaceholderAudioRecorder::switchDevice(const std::string&) { reportUnavailable(); }

void PlaceholderAudioRecorder::reportUnavailable() {
  TovinLogger::shared().error(unavailableText);
  // The weak pointer is copied here, so a later startRecording() cannot redirect this report to
  // its own delegate.
  delegateQueue_.async([this, weak = delegate_] {
    if (auto delegate = weak.lock()) delegate->audioRecorderDidEncounterError(*this, platform::Error(unavailableText));
  });
}

}  // namespace tovin
