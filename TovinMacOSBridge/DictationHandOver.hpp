#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "TovinMacOSBridge/Audio/DictationBuffer.hpp"
#include "TovinMacOSBridge/Audio/IOfflineASRManager.hpp"

namespace tovin {

// Hands the samples of a stopped offline dictation to its transcription. A stop takes what the
// offline buffer holds at once, on the main loop, so that a start handled next (which empties
// the buffer for the next dictation) cannot take them away, whenever the transcription comes to
// run. The recorder delivers its last partial chunk after the stop, perhaps after that start:
// until it confirms the chunk is out, its chunks join the stopped dictation instead of the
// buffer, and a stopped dictation is held to the same longest length as a live one (the
// recorder of a next dictation may deliver for as long as the confirmation is awaited). Any
// thread.
class DictationHandOver {
 public:
  class Dictation;

  // `maxSamples`: the longest dictation kept, the bound of the manager's buffer.
  explicit DictationHandOver(std::shared_ptr<IOfflineASRManager> manager,
                             std::size_t maxSamples = kLongestDictationSamples);
  DictationHandOver(const DictationHandOver&) = delete;
  DictationHandOver& operator=(const DictationHandOver&) = delete;

  // A chunk of the recorder (its delegate queue): the stopped dictation's while one waits for
  // its last chunk, the buffer's otherwise.
  void appendRecordedChunk(std::span<const std::uint8_t> chunk);
  // At a stop (main loop): the buffered samples become the stopped dictation.
  std::shared_ptr<Dictation> stop();
  // The recorder's last chunk is out, or is no longer waited for: the dictation's samples for
  // the first caller, nothing for later ones. The recorder's chunks go to the buffer again.
  std::optional<std::vector<float>> finish(const std::shared_ptr<Dictation>& dictation);

 private:
  std::shared_ptr<IOfflineASRManager> manager_;
  const std::size_t maxSamples_;
  // Guards the stopped dictation's samples and the choice between it and the buffer, so that
  // no chunk falls between a stop's taking and the redirection.
  std::mutex mutex_;
  std::shared_ptr<Dictation> waiting_;
};

}  // namespace tovin
