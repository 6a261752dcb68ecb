#include "TovinMacOSBridge/DictationHandOver.hpp"

#include "TovinMacOSBridge/Audio/AudioChunkSamples.hpp"

namespace tovin {

class DictationHandOver::Dictation {
 public:
  std::vector<float> samples;
  bool finished = false;
};

DictationHandOver::DictationHandOver(std::shared_ptr<IOfflineASRManager> manager) : manager_(std::move(manager)) {}

void DictationHandOver::appendRecordedChunk(std::span<const std::uint8_t> chunk) {
  std::lock_guard lock(mutex_);
  if (waiting_) {
    // At most the recorder's last partial chunk: the recorder drops audio of a stopped
    // recording that is still on its way.
    appendAudioChunkSamples(waiting_->samples, chunk);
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
