#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tessaro/ASR/Qwen3/Qwen3AsrConfig.hpp"

namespace tessaro {

class Qwen3AsrManager;

// When the streaming manager transcribes, and over how much audio (seconds).
struct Qwen3StreamingConfig {
  double minAudioSeconds = 1.0;  // no pass before the buffer holds this much audio
  double chunkSeconds = 2.0;     // new audio since the last pass needed for the next one
  double maxAudioSeconds = 30.0; // a pass first cuts the buffer to its most recent this-many seconds
  std::optional<Qwen3AsrConfig::Language> language;  // none: the model detects it

  static Qwen3StreamingConfig default_() { return {}; }  // `default` is a keyword

  // Every duration must be finite, not negative and, as 16 kHz samples, within the signed 64-bit
  // range; otherwise Qwen3AsrError::generationFailed naming the field.
  void validate() const;
};

struct Qwen3StreamingResult {
  std::string transcript;
  double audioDuration = 0;  // seconds of audio the transcript covers
  bool isFinal = false;      // true only for finish()
  bool operator==(const Qwen3StreamingResult&) const = default;
};

// A live, growing transcript over the batch recogniser: the utterance's audio is kept (up to
// maxAudioSeconds at each pass) and transcribed again whole whenever enough new audio arrived;
// every result replaces the previous one.
//
// Serialised like an actor: one mutex guards the state, but a pass does not hold it while the
// recogniser runs (the recogniser serialises itself), so calls made meanwhile go on; a pass
// transcribes the buffer as it was when it started, and updates the transcript and zeroes the
// counter only when it completes. A host that awaits each call never has overlapping passes.
// Logs go to the system log ("Tessaro", "Qwen3StreamingManager").
class Qwen3StreamingManager {
 public:
  // Shares the recogniser, so a host may let its own handle go first; the host loads its models.
  // Throws Qwen3AsrError::generationFailed for a null recogniser and (as validate()) for a
  // configuration it cannot use.
  Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config = {});

  // Replaces the configuration only (buffer, transcript and counter stay); checked first.
  void configure(const Qwen3StreamingConfig& config);
  // Empties the buffer and the transcript; the configuration stays.
  void reset();
  // Appends 16 kHz mono samples; returns a result only when a pass ran. A failed pass keeps the
  // samples and the counter, so the next call tries again; its error propagates.
  std::optional<Qwen3StreamingResult> addAudio(const std::vector<float>& samples);
  // A last pass over new audio (when there is at least minAudioSeconds), then a final result and
  // a reset. A failed pass keeps everything and propagates.
  Qwen3StreamingResult finish();
  std::string currentTranscript() const;
  double currentAudioDuration() const;

 private:
  // Runs the recogniser over `audio` without the lock.
  std::string transcribeUnlocked(std::unique_lock<std::mutex>& lock, const std::vector<float>& audio,
                                 std::optional<Qwen3AsrConfig::Language> language);
  void resetLocked();

  const std::shared_ptr<Qwen3AsrManager> asrManager_;
  mutable std::mutex mutex_;  // guards everything below
  Qwen3StreamingConfig config_;
  std::vector<float> audioBuffer_;
  std::string lastTranscript_;
  double lastTranscribeTime_ = 0;  // wall-clock seconds when the latest pass completed
  std::int64_t samplesSinceLastTranscribe_ = 0;
};

}  // namespace tessaro
