#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Tessaro/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Tessaro/ASR/Streaming/RnntDecoder.hpp"
#include "Tessaro/ASR/Streaming/StreamingChunkSize.hpp"
#include "Tessaro/ASR/Streaming/Tokenizer.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/AudioConverter.hpp"

namespace tessaro {

// Live transcription with a cache-aware streaming transducer and end-of-utterance detection.
// Audio of any format is converted to 16 kHz mono and cut into fixed, overlapping chunks; each
// chunk's log-mel features run through the streaming encoder (its four caches carried from chunk
// to chunk) and the greedy decoder. The host hears of the text through a partial callback after
// every chunk that produced tokens, and an end-of-utterance callback once the model's
// end-of-utterance token has been seen without new tokens for `eouDebounceMs` of audio;
// finish() returns the text.
//
// A serialised object: process, finish, reset and loadModels each hold the manager's lock for
// the whole call, so overlapping calls from two threads run one after the other and never take
// a chunk twice. The callbacks run after that lock is released, so they may call any operation,
// feeding the manager included. The host hears every callback in the order its chunks were
// decoded, also when two threads feed the manager: one thread at a time delivers them, oldest
// first, and a call whose callbacks another thread is delivering may return before they run;
// callbacks owed by a nested call from inside a callback run after that callback returns. A
// callback that throws ends the delivering call with its error; the callbacks queued behind it
// run with the next call that decodes. The manager starts no thread.
class StreamingEouAsrManager {
 public:
  using Callback = std::function<void(const std::string&)>;

  StreamingEouAsrManager(platform::ml::MLModelConfiguration configuration = {},
                         StreamingChunkSize chunkSize = StreamingChunkSize::ms160, std::int64_t eouDebounceMs = 1280,
                         bool debugFeatures = false);

  void setEouCallback(Callback callback);
  void setPartialCallback(Callback callback);

  // Loads "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc" and
  // "vocab.json" from `modelDir`, builds a fresh decoder, zero caches, and empties the audio
  // buffer. A failure is passed on; what was stored before it stays.
  void loadModels(const std::filesystem::path& modelDir);

  // Converts and buffers the audio; processes nothing. A conversion failure appends nothing.
  void appendAudio(const platform::audio::AudioPCMBuffer& buffer);
  // Converts, buffers and processes every complete chunk; always returns "" (the text goes to
  // the callbacks and finish()). A failing chunk ends the call with its samples still buffered.
  std::string process(const platform::audio::AudioPCMBuffer& audioBuffer);
  // Decodes everything buffered (every complete chunk as process() would, then the remainder
  // zero-padded to one chunk), empties the buffer, and returns the text of all tokens since the
  // last finish() or reset(), emptying that list. Caches, decoder and counters carry on.
  std::string finish();
  // Starts a new stream with the loaded models; the callbacks and eouDebounceMs stay.
  void reset();
  // Buffers trunc(seconds x 16000) zero samples. A negative or non-finite duration, or one beyond
  // the 64-bit sample range, fails with ASRError::processingFailed and appends nothing.
  void injectSilence(double seconds);
  // Writes {"mel_features": [...], "count": n} as pretty-printed JSON, replacing the file.
  void saveDebugFeatures(const std::filesystem::path& file) const;

  StreamingChunkSize chunkSize() const noexcept { return chunkSize_; }
  bool eouDetected() const noexcept { return eouDetected_.load(); }
  const platform::ml::MLModelConfiguration& configuration() const noexcept { return configuration_; }
  bool debugFeatures() const noexcept { return debugFeatures_; }
  std::int64_t eouDebounceMs() const noexcept { return eouDebounceMs_.load(); }
  void setEouDebounceMs(std::int64_t milliseconds) noexcept { eouDebounceMs_.store(milliseconds); }

  // Samples waiting to be processed.
  std::size_t bufferedSamples() const;

  static constexpr std::int64_t hopLength = 160;  // the mel hop in samples

 private:
  std::int64_t chunkSamples() const noexcept { return streaming_chunk::chunkSamples(chunkSize_); }
  std::int64_t shiftSamples() const noexcept { return streaming_chunk::shiftSamples(chunkSize_); }
  std::int64_t pendingSamples() const noexcept;  // caller holds mutex_
  void append(const std::vector<float>& samples);  // caller holds mutex_
  void drop(std::int64_t count);                    // caller holds mutex_
  void processCompleteChunks();                     // caller holds mutex_
  void resetStates();                               // caller holds mutex_
  void processChunkAndDecode(const float* chunk);   // caller holds mutex_
  void updateEndOfUtterance(bool eouToken, bool newTokens);
  void report(const Callback& callback);  // caller holds mutex_
  // Runs `work` under mutex_, then delivers the callbacks it owes, also when it failed.
  void decodeThenNotify(const std::function<void()>& work);
  void deliverNotifications();

  const AppLogger logger_{"StreamingEOU"};
  const platform::ml::MLModelConfiguration configuration_;
  const StreamingChunkSize chunkSize_;
  const bool debugFeatures_;
  const AudioConverter audioConverter_;
  std::atomic<std::int64_t> eouDebounceMs_;
  std::atomic<bool> eouDetected_{false};

  mutable std::mutex callbackMutex_;  // guards the two callbacks, so a callback may replace them
  Callback eouCallback_;
  Callback partialCallback_;

  // A callback owed to the host, with the text it gets.
  struct Notification {
    Callback callback;
    std::string text;
  };
  std::mutex notificationMutex_;  // guards the two below
  std::deque<Notification> notifications_;  // queued under mutex_, so in decoding order
  bool delivering_ = false;                 // a thread is delivering notifications_

  mutable std::mutex mutex_;  // guards everything below
  std::int64_t processedChunks_ = 0;
  std::shared_ptr<platform::ml::MLModel> streamingEncoder_;
  std::shared_ptr<platform::ml::MLModel> decoder_;
  std::shared_ptr<platform::ml::MLModel> joint_;
  std::unique_ptr<RnntDecoder> rnntDecoder_;
  std::unique_ptr<Tokenizer> tokenizer_;
  NeMoMelSpectrogram melProcessor_;
  // Converted samples not yet consumed start at bufferStart_: dropping a chunk's shift only
  // moves that index, and the consumed front is cut off when it outgrows the rest, so a long
  // buffer is not moved once per chunk.
  std::vector<float> audioBuffer_;
  std::size_t bufferStart_ = 0;
  std::vector<std::int64_t> accumulatedTokenIds_;
  std::optional<std::int64_t> eouFirstDetectedAt_;
  std::int64_t totalSamplesProcessed_ = 0;
  std::vector<float> debugFeatureBuffer_;
  std::shared_ptr<platform::ml::MLMultiArray> preCache_;
  std::shared_ptr<platform::ml::MLMultiArray> cacheLastChannel_;
  std::shared_ptr<platform::ml::MLMultiArray> cacheLastTime_;
  std::shared_ptr<platform::ml::MLMultiArray> cacheLastChannelLen_;
};

}  // namespace tessaro
