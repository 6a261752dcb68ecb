#include "TovinMacOSBridge/DictationHandOver.hpp"

namespace tovin {

class DictationHandOver::Dictation {
 public:
  std::vector<float> samples;
  // Whether the cut of its late chunks at the bound has been logged.
  bool cutLogged = false;
  bool finished = false;
};

DictationHandOver::DictationHandOver(std::shared_ptr<IOfflineASRManager> manager, std::size_t maxSamples)
    : manager_(std::move(manager)), maxSamples_(maxSamples) {}

void DictationHandOver::appendRecordedChunk(std::span<const std::uint8_t> chunk) {
  std::lock_guard lock(mutex_);
  if (waiting_) {
    // Usually only the recorder's last partial chunk (the recorder drops audio of a stopped
    // recording that is still on its way), but a next recording's chunks come here too until
    // the confirmation or its time-out: bounded as the buffer is.
    DictationBuffer::appendWithin(waiting_->samples, chunk, maxSamples_, waiting_->cutLogged);
  } else {
    manager_->appendAudioChunk(chunk);
  }
}

std::shared_ptr<DictationHandOver::Dictation> DictationHandOver::stop() {
  auto dictation = std::make_shared<Dictation>();
  std::lock_guard lock(mutex_);
  dictation->samples = manager_->takeBufferedSamples();
  waiting_ = dictation;
  return dictation;
}

std::optional<std::vector<float>> DictationHandOver::finish(const std::shared_ptr<Dictation>& dictation) {
  std::lock_guard lock(mutex_);
  if (waiting_ == dictation) waiting_.reset();
  if (dictation->finished) return std::nullopt;
  dictation->finished = true;
  return std::move(dictation->samples);
}

}  // namespace tovin
