// The window loop, one window's processing and the transcript rule of StreamingAsrManager.
#include <algorithm>
#include <chrono>

#include "Platform/Runtime/Error.hpp"
#include "Tessaro/ASR/CustomVocabulary/Rescorer/RescoredResult.hpp"
#include "Tessaro/ASR/Streaming/StreamingAsrError.hpp"
#include "Tessaro/ASR/Streaming/StreamingAsrManager.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {

namespace {

constexpr double kWindowSampleRate = 16000.0;
constexpr std::int64_t kSamplesPerFrame = 1280;  // one encoder frame, 80 ms
constexpr double kSecondsPerFrame = 0.08;

// Timings moved back by the frames applyGlobalFrameOffset added: the window's own clock.
std::vector<tessaro::TokenTiming> onWindowClock(std::vector<tessaro::TokenTiming> timings,
                                                std::int64_t windowStartSample) {
  // This division has to match the one in applyGlobalFrameOffset, or the two shifts no longer
  // cancel. A window starting at sample 20000 gives 20000 / 1280 = 15 whole frames, so 1.2 s is
  // taken off.
  const double offset = static_cast<double>(windowStartSample / kSamplesPerFrame) * kSecondsPerFrame;
  for (auto& timing : timings) {
    timing.startTime -= offset;
    timing.endTime -= offset;
  }
  return timings;
}


}  // namespace

// Buffers the samples, then decodes as many windows as they complete. A window is left context,
// one chunk and right context, and is cut only once its right context has arrived. With chunk 100,
// left 50 and right 20, position 0 waits for 120 samples and reads [0, 120); position 100 waits
// for 220 and reads [50, 220). The rest waits for a later call or for flushRemaining().
void StreamingAsrManager::appendSamplesAndProcess(const std::vector<float>& samples) {
  {
    std::lock_guard state(stateMutex_);
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  }
  const std::int64_t chunk = config_.chunkSamples();
  const std::int64_t right = config_.rightContextSamples();
  const std::int64_t left = config_.leftContextSamples();
  while (true) {
    std::optional<std::vector<float>> window;
    std::int64_t start = 0;
    {
      // The window is copied under the lock and decoded after its release, because processWindow
      // takes stateMutex_ itself.
      std::lock_guard state(stateMutex_);
      const std::int64_t position = nextWindowCenterStart_;
      if (totalReceived() < position + chunk + right) return;
      start = std::max<std::int64_t>(0, position - left);
      window = windowSamples(start, position + chunk + right);
    }
    if (!window) return;
    processWindow(*window, start, false);
    advanceWindow(chunk);
  }
}

// Decodes what appendSamplesAndProcess left behind, without right context: each window ends with
// its chunk, and the final chunk may be shorter. With chunk 100, left 50, position 100 and 250
// samples received, the windows are [50, 200) and [150, 250), and only the second is marked last.
// With nothing pending there is no last window at all.
void StreamingAsrManager::flushRemaining() {
  const std::int64_t chunk = config_.chunkSamples();
  const std::int64_t left = config_.leftContextSamples();
  while (true) {
    std::optional<std::vector<float>> window;
    std::int64_t start = 0;
    std::int64_t length = 0;
    bool last = false;
    {
      std::lock_guard state(stateMutex_);
      const std::int64_t total = totalReceived();
      const std::int64_t position = nextWindowCenterStart_;
      if (position >= total) return;
      length = std::min(total - position, chunk);
      start = std::max<std::int64_t>(0, position - left);
      last = position + length >= total;
      window = windowSamples(start, position + length);
    }
    if (!window) return;
    processWindow(*window, start, last);
    advanceWindow(length);
  }
}

// Turns stream positions into buffer indices: with bufferStartIndex_ 50, the range [50, 220)
// becomes indices 0 to 170. A start before the buffer is raised to its first sample; an end beyond
// it or an empty range gives nullopt. The callers hold stateMutex_.
std::optional<std::vector<float>> StreamingAsrManager::windowSamples(std::int64_t start, std::int64_t end) const {
  const std::int64_t first = std::max<std::int64_t>(0, start - bufferStartIndex_);
  const std::int64_t last = end - bufferStartIndex_;
  if (last > static_cast<std::int64_t>(sampleBuffer_.size()) || first >= last) return std::nullopt;
  return std::vector<float>(sampleBuffer_.begin() + first, sampleBuffer_.begin() + last);
}

void StreamingAsrManager::advanceWindow(std::int64_t step) {
  std::lock_guard state(stateMutex_);
  // Applied to the state found after the decode: a reset() meanwhile restarted the position.
  nextWindowCenterStart_ += step;
  // Keep the left context of the next window and everything after it.
  const std::int64_t drop =
      std::max<std::int64_t>(0, nextWindowCenterStart_ - config_.leftContextSamples()) - bufferStartIndex_;
  // With left context 50, moving from position 100 to 200 makes 150 the first sample to keep, so a
  // buffer starting at 50 loses 100. bufferStartIndex_ must move by exactly the erased count, or
  // windowSamples would cut the wrong audio.
  if (drop > 0 && drop <= static_cast<std::int64_t>(sampleBuffer_.size())) {
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
    bufferStartIndex_ += drop;
  }
}

std::vector<std::int64_t> StreamingAsrManager::applyGlobalFrameOffset(std::vector<std::int64_t> timestamps,
                                                                      std::int64_t windowStartSample) {
  // Whole frames only: the remainder of a window start that is not a multiple of 1280 is dropped.
  const std::int64_t offset = windowStartSample / kSamplesPerFrame;
  if (offset != 0) {
    for (auto& frame : timestamps) frame += offset;
  }
  return timestamps;
}

// Decodes one window and folds it into the stream's state. Unless the decode fails, engineMutex_
// is held to the end, so windows change the transcripts in the order they were decoded;
// stateMutex_ is taken inside it, only around the shared fields.
void StreamingAsrManager::processWindow(const std::vector<float>& window, std::int64_t windowStartSample,
                                        bool isLastChunk) {
  std::unique_lock engine(engineMutex_);
  if (!engine_) return;  // no engine: the window is consumed without output
  const auto started = std::chrono::steady_clock::now();
  StreamingAsrEngine::ChunkResult chunk;
  try {
    chunk = engine_->transcribeStreamingChunk(window, audioSource_, accumulatedTokens_, isLastChunk);
  } catch (...) {
    const auto failure = StreamingAsrError::modelProcessingFailed(platform::describeException(std::current_exception()));
    // Recovery starts with the engine lock released. The failed window adds no tokens, and the
    // callers still advance past it rather than trying it again.
    engine.unlock();
    logger_.error("Model processing error: " + failure.errorDescription());
    attemptErrorRecovery(failure);
    return;
  }
  const auto timestamps = applyGlobalFrameOffset(chunk.timestamps, windowStartSample);
  std::int64_t chunkNumber = 0;
  double receivedSeconds = 0;
  std::shared_ptr<const VocabularyBoosting> boosting;
  const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  {
    std::lock_guard state(stateMutex_);
    accumulatedTokens_.insert(accumulatedTokens_.end(), chunk.tokens.begin(), chunk.tokens.end());
    const auto largest = std::max_element(timestamps.begin(), timestamps.end());
    // A window without tokens counts as frame 0, and the outer maximum keeps the mark from moving
    // back.
    lastProcessedFrame_ = std::max(lastProcessedFrame_, largest == timestamps.end() ? 0 : *largest);
    ++segmentIndex_;
    chunkNumber = ++processedChunks_;
    // Everything received so far, also samples beyond this window's end.
    receivedSeconds = static_cast<double>(totalReceived()) / kWindowSampleRate;
    boosting = boosting_;
  }
  ASRResult result =
      engine_->processTranscriptionResult(chunk.tokens, timestamps, chunk.confidences, window, processingTime);
  logger_.debug("Chunk " + std::to_string(chunkNumber) + ": '" + result.text + "', time: " +
                describeFixed(processingTime, 3) + "s)");
  const bool shouldConfirm = static_cast<double>(result.confidence) >= config_.confirmationThreshold &&
                             receivedSeconds >= config_.minContextForConfirmation;
  if (shouldConfirm && boosting) {
    // The CTC frames count from the window's first sample, the result's timings from the
    // stream's: the rescorer compares them on the window's clock. The state lock is not held
    // while the CTC models run, so the texts stay readable.
    const auto timings = onWindowClock(result.tokenTimings.value_or(std::vector<TokenTiming>{}), windowStartSample);
    if (auto output = applyVocabularyRescoring(*boosting, result.text, timings, window)) {
      result = withRescoreOutput(result, *output);
    }
  }

  // The token ids stay those of the decoder even when rescoring changed the text.
  StreamingTranscriptionUpdate update{result.text, shouldConfirm, result.confidence, std::chrono::system_clock::now(),
                                      chunk.tokens, result.tokenTimings.value_or(std::vector<TokenTiming>{})};
  // One lock covers the transcripts, the joined texts and the update, so another holder of
  // stateMutex_ finds the window in all of them or in none.
  std::lock_guard state(stateMutex_);
  updateTranscriptionState(result, shouldConfirm);
  appendJoined(windowTexts_, result.text);
  publish(update);
}

// Confirming a window promotes the text before it, not its own: if windows "a" and "b" both pass,
// the confirmed text gains "a" and "b" becomes the volatile text. A window that does not pass
// replaces the volatile text without promoting it. The caller holds stateMutex_.
void StreamingAsrManager::updateTranscriptionState(const ASRResult& result, bool shouldConfirm) {
  const double seconds = static_cast<double>(totalReceived()) / kWindowSampleRate;
  if (shouldConfirm) {
    if (!volatileTranscript_.empty()) appendJoined(confirmedTranscript_, volatileTranscript_);
    volatileTranscript_ = result.text;
    logger_.debug("CONFIRMED (" + describeFloat(result.confidence) + ", " + describeFixed(seconds, 1) +
                  "s context): promoted to confirmed; new volatile '" + result.text + "'");
    return;
  }
  volatileTranscript_ = result.text;
  const std::string reason = seconds >= config_.minContextForConfirmation
                                 ? std::string("low confidence")
                                 : "insufficient context (" + describeFixed(seconds, 1) + "s)";
  logger_.debug("VOLATILE (" + describeFloat(result.confidence) + "): " + reason + " - updated volatile '" +
                result.text + "'");
}

void StreamingAsrManager::publish(const StreamingTranscriptionUpdate& update) {
  // Yielding never blocks and never runs the stream's termination handler.
  if (updateContinuation_) updateContinuation_->yield(update);
}

}  // namespace tessaro
