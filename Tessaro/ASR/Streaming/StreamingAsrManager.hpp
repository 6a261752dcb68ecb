#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Runtime/AsyncStream.hpp"
#include "Tessaro/ASR/ASRTypes.hpp"
#include "Tessaro/ASR/AsrModels.hpp"
#include "Tessaro/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Tessaro/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Tessaro/ASR/Streaming/StreamingAsrConfig.hpp"
#include "Tessaro/ASR/Streaming/StreamingAsrEngine.hpp"
#include "Tessaro/ASR/Streaming/StreamingTranscriptionUpdate.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/AudioConverter.hpp"

namespace tessaro {

// Live transcription of one audio stream over the batch engine. Audio buffers of any PCM format
// are converted to 16 kHz mono and cut into overlapping windows (left context, chunk, right
// context) that advance by one chunk; each window is decoded by the engine, which carries the
// source's decoder state from window to window and drops the tokens the overlap repeats. Every
// window's text becomes the volatile text; a window that is confident enough, once enough audio
// has arrived, promotes the volatile text before it into the confirmed transcript. Every window
// is published as a StreamingTranscriptionUpdate. With vocabulary boosting configured, a
// confirmed window's text is rescored towards the vocabulary with the CTC models first.
//
// Threads: the recogniser task is a thread of its own, started by start() and owned by the
// recogniser: it works on the recogniser without holding a reference to it, and the destructor
// (run by whoever lets go of the last reference) stops it and waits for the buffer it is
// processing. It waits on the input for the stream's whole life. Public operations may be
// called from any thread. Two locks: the state lock guards the texts, the sample buffer and the
// streams; the engine lock serialises every call into the engine (window decode, decoder reset,
// rebuild). The engine lock is taken before the state lock, never the other way round, and no
// operation holds the state lock while the engine works, so reading the texts never waits for a
// decode, while reset() waits for a running decode.
class StreamingAsrManager : public std::enable_shared_from_this<StreamingAsrManager> {
 public:
  using InputStream = platform::AsyncStream<platform::audio::AudioPCMBuffer>;
  using UpdateStream = platform::AsyncStream<StreamingTranscriptionUpdate>;

  // Logs the configuration. The recogniser is shared by the session and the host; the update
  // streams it hands out hold it only weakly.
  static std::shared_ptr<StreamingAsrManager> create(
      StreamingAsrConfig config = StreamingAsrConfig::default_(),
      StreamingAsrEngineFactory engineFactory = &StreamingAsrEngine::makeAsrManager);
  ~StreamingAsrManager();
  StreamingAsrManager(const StreamingAsrManager&) = delete;
  StreamingAsrManager& operator=(const StreamingAsrManager&) = delete;

  // Downloads (when missing) and loads the v3 model set from the model cache, then start(models).
  void start(AudioSource source);
  // Creates and initialises the engine, resets the source's decoder state and starts the
  // recogniser task. Refused with invalidConfiguration for an unusable configuration and with
  // streamAlreadyExists once a task has been started; engine failures are passed on (the new
  // engine stays, no task is started).
  void start(const AsrModels& models, AudioSource source);

  // Builds the keyword spotter over the CTC models and the rescorer with the tokenizer of their
  // cache folder, then switches boosting on: confirmed windows processed afterwards are
  // rescored. Vocabulary, spotter, size configuration and rescorer are replaced together once
  // the rescorer was made; a failure (the rescorer's, passed on) leaves the earlier set whole.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorer::Config>& config = std::nullopt);
  bool vocabBoostingEnabled() const;
  // The rescoring thresholds chosen by the vocabulary's size; none while boosting is off.
  std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig() const;

  // Queues the buffer for the recogniser task; never waits. Dropped once the input is closed.
  void streamAudio(platform::audio::AudioPCMBuffer buffer);

  // A new update stream that receives every window processed from now on; the previous stream
  // is fed no more (and not ended). Dropping every copy of the returned pointer ends the stream
  // from the consumer's side, which also stops feeding it.
  std::shared_ptr<UpdateStream> transcriptionUpdates();

  // Closes the input, stops the recogniser task (it still flushes what is buffered) and ends
  // the update stream; does not wait.
  void cancel();
  // Closes the input, waits until the task has processed and flushed it, and returns the final
  // text: with boosting on, every window's text since construction or reset() (rescored where
  // that applied), else the whole stream's tokens decoded afresh. A second call returns it again.
  std::string finish();
  // Clears the texts, the window state and the source's decoder state; the stream position
  // starts again at 0. Waits for a window being decoded. A failing decoder reset is passed on
  // with the texts and the buffer already cleared.
  void reset();

  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  AudioSource source() const;
  const StreamingAsrConfig& config() const noexcept { return config_; }
  // Samples held for later windows (the left context and everything not yet decoded).
  std::size_t bufferedSampleCount() const;

 private:
  struct PassKey {};

 public:
  StreamingAsrManager(PassKey, StreamingAsrConfig config, StreamingAsrEngineFactory engineFactory);

 private:
  // ---- the recogniser task (its own thread) ----
  void runRecognizer(std::stop_token stop);
  void processBuffer(const platform::audio::AudioPCMBuffer& buffer);
  void markTaskDone(std::exception_ptr failure);

  // ---- windows ----
  void appendSamplesAndProcess(const std::vector<float>& samples);
  void flushRemaining();
  // Cuts [start, end) of the stream out of the buffer; none when it is not all there.
  std::optional<std::vector<float>> windowSamples(std::int64_t start, std::int64_t end) const;  // state lock held
  void advanceWindow(std::int64_t step);
  void processWindow(const std::vector<float>& window, std::int64_t windowStartSample, bool isLastChunk);
  void updateTranscriptionState(const ASRResult& result, bool shouldConfirm);  // state lock held
  void publish(const StreamingTranscriptionUpdate& update);                     // state lock held
  static std::vector<std::int64_t> applyGlobalFrameOffset(std::vector<std::int64_t> timestamps,
                                                         std::int64_t windowStartSample);

  // ---- vocabulary boosting ----
  // Set together by configureVocabularyBoosting and never changed afterwards: a window takes the
  // set current when it is rescored and keeps it however long the CTC models run.
  struct VocabularyBoosting {
    CustomVocabularyContext customVocabulary;
    CtcKeywordSpotter ctcSpotter;
    VocabularyRescorer vocabularyRescorer;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig;
  };
  // The rescored output of a confirmed window, or none when it keeps its text.
  std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(
      const VocabularyBoosting& boosting, const std::string& text, const std::vector<TokenTiming>& tokenTimings,
      const std::vector<float>& windowSamples) const;

  // ---- recovery ----
  void attemptErrorRecovery(const std::exception& error);
  void resetDecoderForRecovery();
  void clearUpdateContinuation(const UpdateStream* stream);

  // `part` after `text` with one space between, leaving out empty parts (no stray spaces).
  static void appendJoined(std::string& text, const std::string& part);
  std::string joinedTranscripts() const;  // state lock held
  std::int64_t totalReceived() const;     // state lock held

  const AppLogger logger_{"StreamingASR"};
  const AudioConverter audioConverter_;
  const StreamingAsrConfig config_;
  const StreamingAsrEngineFactory engineFactory_;
  InputStream input_;

  // Serialises the start operations with each other (a start must see whether one ran).
  std::mutex startMutex_;

  // Guards the engine and every call into it. accumulatedTokens_, segmentIndex_,
  // lastProcessedFrame_ and audioSource_ are written holding both locks, so either lock reads them.
  mutable std::mutex engineMutex_;
  std::unique_ptr<StreamingAsrEngine> engine_;

  mutable std::mutex stateMutex_;
  std::condition_variable taskFinished_;
  std::shared_ptr<UpdateStream> updateContinuation_;
  std::shared_ptr<const VocabularyBoosting> boosting_;  // none until configured
  AudioSource audioSource_ = AudioSource::microphone;
  std::int64_t segmentIndex_ = 0;        // windows decoded since start or reset; kept, not read
  std::int64_t lastProcessedFrame_ = 0;  // highest stream frame seen; kept, not read
  std::vector<std::int64_t> accumulatedTokens_;
  std::vector<float> sampleBuffer_;
  std::int64_t bufferStartIndex_ = 0;      // stream position of sampleBuffer_[0]
  std::int64_t nextWindowCenterStart_ = 0;  // stream position of the next window's chunk
  std::string volatileTranscript_;
  std::string confirmedTranscript_;
  // Every window's final text since construction or reset, joined as the transcripts are: the
  // final text while boosting is on.
  std::string windowTexts_;
  std::optional<std::chrono::system_clock::time_point> startTime_;  // kept, not read
  std::int64_t processedChunks_ = 0;
  bool taskStarted_ = false;
  bool taskDone_ = false;
  std::exception_ptr taskFailure_;
  std::stop_source taskStop_{std::nostopstate};
  // Set by the destructor: the task then stops without processing or flushing anything more.
  std::atomic<bool> closing_ = false;

  // Declared last: started under both start and state locks, joined by the destructor before
  // anything above goes away.
  std::jthread task_;
};

}  // namespace tessaro
