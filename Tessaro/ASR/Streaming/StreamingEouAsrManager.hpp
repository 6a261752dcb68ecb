#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
// a chunk twice. The callbacks a call owes run after its decoding, once that lock is released,
// so they may call any operation, feeding the manager included; process() and finish() return
// only after their own callbacks have run. Callbacks never overlap and run in the order their
// chunks were decoded: one thread at a time delivers them, oldest first, and a call whose
// callbacks another thread is delivering waits for them, or takes over when that thread stops
// short of them. A call made from inside a callback does not wait for itself: the delivery it
// is nested in runs its callbacks after the current one returns, before that delivery's own
// call returns. A callback must not wait for a call made on another thread, which waits for it.
// A callback that throws does not stop the ones behind it; once all of its call's callbacks
// have run, the call ends with the first such error (a failure of the call's own decoding comes
// first; the text finish() would have returned then reaches the host only through the
// callbacks). The manager starts no thread.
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
  struct Delivery;
  // Runs `work` under mutex_, then sees the callbacks it owes delivered, also when it failed.
  void decodeThenNotify(const std::function<void()>& work);
  Delivery* deliveryOnThisThread();
  void awaitDelivery(Delivery& call);
  void deliverThrough(Delivery& call, std::unique_lock<std::mutex>& lock);  // lock holds notificationMutex_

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

  // One call's share of the callbacks: its last one, and what its callbacks threw.
  struct Delivery {
    std::uint64_t lastTicket = 0;  // 0: none
    std::exception_ptr firstError;
    int laterErrors = 0;
  };
  // A callback owed to the host, with the text it gets, numbered in decoding order.
  struct Notification {
    Callback callback;
    std::string text;
    std::uint64_t ticket = 0;
    Delivery* owner = nullptr;  // the call that waits for it; it outlives the delivery
  };
  std::mutex notificationMutex_;  // guards the members below and the Delivery records they reach
  std::condition_variable progressed_;  // a callback was delivered or the deliverer stopped
  std::deque<Notification> notifications_;  // queued under mutex_, so in decoding order
  std::uint64_t queuedTicket_ = 0;          // the last ticket handed out
  std::uint64_t deliveredTicket_ = 0;       // every ticket up to this one has run
  std::thread::id deliverer_;               // the thread delivering; none when nobody is
  Delivery* delivering_ = nullptr;          // the call whose delivery runs on deliverer_

  mutable std::mutex mutex_;  // guards everything below
  Delivery* reportTo_ = nullptr;  // the call owning the callbacks queued by the running work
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
