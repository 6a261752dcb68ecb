/*
 * Runs the life of a streaming recogniser: starting builds the engine and launches one thread,
 * which pulls queued audio buffers, converts them and passes the samples on to be decoded in
 * windows. Callers and that thread meet in members guarded by the state lock, while engine calls
 * go through the engine lock. finish() closes the input, waits for the thread to report that it is
 * done and then assembles the final text. Conversion failures are handled buffer by buffer,
 * whereas an exception that escapes the thread's loop is stored and rethrown by finish().
 */
#include "Tessaro/ASR/Streaming/StreamingAsrManager.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Runtime/Error.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Tessaro/ASR/Streaming/StreamingAsrError.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {

namespace {

constexpr AsrModelVersion kModelVersion = AsrModelVersion::v3;

// Call it only inside a catch block, since elsewhere std::current_exception() is null.
std::string describeCurrentException() { return platform::describeException(std::current_exception()); }


}  // namespace

std::shared_ptr<StreamingAsrManager> StreamingAsrManager::create(StreamingAsrConfig config,
                                                                 StreamingAsrEngineFactory engineFactory) {
  // make_shared needs a public constructor; the private PassKey keeps outsiders from naming it.
  // Shared ownership is required because transcriptionUpdates() relies on weak_from_this().
  return std::make_shared<StreamingAsrManager>(PassKey{}, config, std::move(engineFactory));
}

StreamingAsrManager::StreamingAsrManager(PassKey, StreamingAsrConfig config, StreamingAsrEngineFactory engineFactory)
    : config_(config), engineFactory_(std::move(engineFactory)) {
  logger_.info("Initialized StreamingAsrManager with config: chunk=" + describeDouble(config_.chunkSeconds) +
               "s left=" + describeDouble(config_.leftContextSeconds) + "s right=" +
               describeDouble(config_.rightContextSeconds) + "s");
}

StreamingAsrManager::~StreamingAsrManager() {
  // The task works on `this` and never holds a reference, so the last holder's thread runs this
  // and waits here for at most the buffer being processed.
  closing_ = true;
  // Must follow the setting of closing_: a task woken by the closed input then sees the flag,
  // leaves its loop and skips the flush.
  input_.finish();
  if (task_.joinable()) {
    task_.request_stop();
    // After the join no task thread touches the members, so the update stream can be used below
    // without the state lock. Its termination handler finds the weak reference expired and does
    // nothing.
    task_.join();
  }
  // A consumer still reading the updates sees the end instead of waiting for ever.
  if (updateContinuation_) updateContinuation_->finish();
}

// ---- starting ---------------------------------------------------------------------------------

void StreamingAsrManager::start(AudioSource source) {
  // Checked before the download, so that a bad configuration or a second start fails without
  // fetching or loading models. The overload called below repeats both checks, because another
  // start may have won in the meantime.
  config_.validate();
  {
    std::lock_guard state(stateMutex_);
    if (taskStarted_) throw StreamingAsrError::streamAlreadyExists(source);
  }
  logger_.info("Starting streaming ASR engine for source: " + std::string(audioSourceName(source)) + "...");
  const auto folder = AsrModels::download(std::nullopt, false, kModelVersion);
  start(AsrModels::load(folder, std::nullopt, kModelVersion), source);
}

void StreamingAsrManager::start(const AsrModels& models, AudioSource source) {
  // Held to the end of the function. The state lock is released while the engine initialises, so
  // without this lock two starts could both find taskStarted_ false and launch two tasks.
  std::lock_guard starting(startMutex_);
  config_.validate();
  {
    std::lock_guard state(stateMutex_);
    if (taskStarted_) throw StreamingAsrError::streamAlreadyExists(source);
  }
  logger_.info("Starting streaming ASR engine with pre-loaded models for source: " +
               std::string(audioSourceName(source)) + "...");
  {
    std::lock_guard engine(engineMutex_);
    {
      std::lock_guard state(stateMutex_);
      audioSource_ = source;
    }
    engine_ = engineFactory_(config_.asrConfig());
    engine_->initialize(models);
    engine_->resetDecoderState(source);
    // Taken only now, after the slow engine calls, so the texts stay readable during
    // initialisation. The engine lock is still held, as writing these fields requires both.
    std::lock_guard state(stateMutex_);
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    startTime_ = std::chrono::system_clock::now();
  }
  {
    std::lock_guard state(stateMutex_);
    // reset() leaves this flag set, so a start after a reset is still refused.
    taskStarted_ = true;
    taskDone_ = false;
    task_ = std::jthread([this](std::stop_token stop) { runRecognizer(std::move(stop)); });
    // A copy of the stop source under the state lock lets cancel() stop the task without touching
    // task_ itself.
    taskStop_ = task_.get_stop_source();
  }
  logger_.info("Streaming ASR engine started successfully");
}

// ---- input and the recogniser task ------------------------------------------------------------

void StreamingAsrManager::streamAudio(platform::audio::AudioPCMBuffer buffer) { input_.yield(std::move(buffer)); }

// Body of the task thread. It ends when the input ends, when a stop is requested or when an
// exception escapes; each of these paths reaches markTaskDone(), without which finish() would wait
// for ever.
void StreamingAsrManager::runRecognizer(std::stop_token stop) {
  logger_.info("Recognition task started, waiting for audio...");
  std::exception_ptr failure;
  try {
    while (!stop.stop_requested()) {
      auto buffer = input_.next(stop);
      // closing_ is tested again after the wait, because the destructor may have set it while this
      // thread was blocked or just as a buffer arrived.
      if (!buffer || closing_) break;
      processBuffer(*buffer);
    }
    // A recogniser going away decodes nothing more; otherwise the flush runs however the input
    // ended, after cancel() too.
    if (!closing_) {
      // After cancel() the loop ends at its next check, so buffers still queued are not converted,
      // but samples already appended are flushed.
      flushRemaining();
      logger_.info("Recognition task completed");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Published once this thread has finished handling the error, so that a waiter rethrowing it
  // never shares it with a catch that is still running.
  markTaskDone(std::move(failure));
}

void StreamingAsrManager::processBuffer(const platform::audio::AudioPCMBuffer& buffer) {
  std::vector<float> samples;
  try {
    samples = audioConverter_.resampleBuffer(buffer);
  } catch (...) {
    // A buffer that cannot be converted is dropped and the loop carries on with the next one. This
    // error kind makes the recovery log only, so the decoder state is kept.
    const auto failure = StreamingAsrError::audioBufferProcessingFailed(describeCurrentException());
    logger_.error("Audio buffer processing error: " + failure.errorDescription());
    attemptErrorRecovery(failure);
    return;
  }
  // Outside the try, so that a failure while decoding is not reported as a conversion failure.
  // What escapes from here ends the task.
  appendSamplesAndProcess(samples);
}

void StreamingAsrManager::markTaskDone(std::exception_ptr failure) {
  {
    // Flag and failure change under one lock, so a waiter that sees taskDone_ also sees the
    // matching failure.
    std::lock_guard state(stateMutex_);
    taskDone_ = true;
    taskFailure_ = std::move(failure);
  }
  taskFinished_.notify_all();
}

// ---- updates and cancelling -------------------------------------------------------------------

std::shared_ptr<StreamingAsrManager::UpdateStream> StreamingAsrManager::transcriptionUpdates() {
  auto stream = std::make_shared<UpdateStream>();
  // A raw pointer used only for comparison. Capturing the shared_ptr in the stream's own handler
  // would make the stream keep itself alive.
  const UpdateStream* identity = stream.get();
  stream->onTermination([weak = weak_from_this(), identity] {
    if (auto self = weak.lock()) self->clearUpdateContinuation(identity);
  });
  {
    std::lock_guard state(stateMutex_);
    updateContinuation_ = stream;
  }
  // The consumer's handle: when its last copy goes, the stream ends from the consumer's side.
  return {stream.get(), [stream](UpdateStream*) { stream->cancel(); }};
}

void StreamingAsrManager::clearUpdateContinuation(const UpdateStream* stream) {
  std::lock_guard state(stateMutex_);
  // Only while it is still this stream's producer: a stream handed out earlier must not
  // silence the one that replaced it.
  if (updateContinuation_.get() == stream) updateContinuation_.reset();
}

void StreamingAsrManager::cancel() {
  input_.finish();
  std::shared_ptr<UpdateStream> continuation;
  {
    std::lock_guard state(stateMutex_);
    // Before a start taskStop_ has no stop state and this does nothing.
    taskStop_.request_stop();
    continuation = updateContinuation_;
  }
  // Outside the state lock: ending the stream runs its termination handler, which takes it.
  if (continuation) continuation->finish();
  logger_.info("StreamingAsrManager cancelled");
}

// ---- finish and reset -------------------------------------------------------------------------

std::string StreamingAsrManager::finish() {
  logger_.info("Finishing streaming ASR...");
  // Closing the input is what lets the task's loop run out; without it the wait below might not
  // return.
  input_.finish();
  std::exception_ptr failure;
  {
    std::unique_lock state(stateMutex_);
    // Waiting releases the lock, so the task can process and flush what is queued.
    taskFinished_.wait(state, [&] { return !taskStarted_ || taskDone_; });
    // Copied, not moved out, so a repeated finish() throws the same failure again.
    failure = taskFailure_;
  }
  if (failure) {
    logger_.error("Recognition task failed: " + platform::describeException(failure));
    std::rethrow_exception(failure);
  }

  std::string text;
  {
    // Engine lock first, then state lock, in the order used throughout; the reverse could deadlock
    // with start() or reset().
    std::lock_guard engine(engineMutex_);
    std::lock_guard state(stateMutex_);
    if (boosting_) {
      // Rescored texts exist only per window; a window replaced while volatile stays in.
      text = windowTexts_;
    } else if (engine_ && !accumulatedTokens_.empty()) {
      // The whole stream's tokens decoded afresh: windows replaced while volatile stay in.
      text = engine_->processTranscriptionResult(accumulatedTokens_, {}, {}, {}, 0).text;
    } else {
      // Reached when no engine was made or no token was accumulated, for example when finish() is
      // called without a start.
      text = joinedTranscripts();
    }
  }
  // Counts graphemes, not bytes, so an accented letter in UTF-8 counts as one.
  logger_.info("Final transcription: " + std::to_string(platform::text::graphemeCount(text)) + " characters");
  return text;
}

void StreamingAsrManager::reset() {
  {
    // Released before the engine lock is taken below, because taking the engine lock while holding
    // this one would break the lock order.
    std::lock_guard state(stateMutex_);
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    windowTexts_.clear();
    processedChunks_ = 0;
    startTime_ = std::chrono::system_clock::now();
    // The buffer and the two positions belong together: bufferStartIndex_ says where
    // sampleBuffer_[0] lies in the stream, so clearing only some of them would cut later windows
    // from the wrong place.
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
  }
  AudioSource source;
  {
    std::lock_guard engine(engineMutex_);
    source = audioSource_;
    // If this throws, the fields below keep their values, including accumulatedTokens_.
    if (engine_) engine_->resetDecoderState(source);
    std::lock_guard state(stateMutex_);
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
  }
  logger_.info("StreamingAsrManager reset for source: " + std::string(audioSourceName(source)));
}

// Returns a copy made under the lock, so the caller's text does not change while the task goes on.
std::string StreamingAsrManager::volatileTranscript() const {
  std::lock_guard state(stateMutex_);
  return volatileTranscript_;
}

std::string StreamingAsrManager::confirmedTranscript() const {
  std::lock_guard state(stateMutex_);
  return confirmedTranscript_;
}

AudioSource StreamingAsrManager::source() const {
  std::lock_guard state(stateMutex_);
  return audioSource_;
}

std::size_t StreamingAsrManager::bufferedSampleCount() const {
  std::lock_guard state(stateMutex_);
  return sampleBuffer_.size();
}

// "hello" and "world" give "hello world"; an empty text and "world" give "world"; an empty part
// changes nothing.
void StreamingAsrManager::appendJoined(std::string& text, const std::string& part) {
  if (part.empty()) return;
  if (!text.empty()) text += ' ';
  text += part;
}

std::string StreamingAsrManager::joinedTranscripts() const {
  std::string text = confirmedTranscript_;
  appendJoined(text, volatileTranscript_);
  return text;
}

// Samples already dropped from the front count through bufferStartIndex_: with a start of 32000
// and 16000 samples held, 48000 have been received, which is 3 s at 16 kHz.
std::int64_t StreamingAsrManager::totalReceived() const {
  return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
}

// ---- recovery ---------------------------------------------------------------------------------

void StreamingAsrManager::attemptErrorRecovery(const std::exception& error) {
  logger_.warning("Attempting error recovery for: " + std::string(error.what()));
  // Errors of any other type say nothing about the decoder's condition, so they get the decoder
  // reset too.
  const auto* streaming = dynamic_cast<const StreamingAsrError*>(&error);
  if (!streaming) {
    resetDecoderForRecovery();
    return;
  }
  // Only modelProcessingFailed acts on the engine; the other kinds are just logged.
  switch (streaming->kind()) {
    case StreamingAsrErrorCase::streamAlreadyExists:
      logger_.error("Stream already exists - cannot recover automatically");
      break;
    case StreamingAsrErrorCase::audioBufferProcessingFailed:
      logger_.info("Recovering from audio buffer error");
      break;
    case StreamingAsrErrorCase::audioConversionFailed:
      logger_.info("Recovering from audio conversion error");
      break;
    case StreamingAsrErrorCase::modelProcessingFailed:
      logger_.info("Recovering from model processing error - resetting decoder state");
      resetDecoderForRecovery();
      break;
    case StreamingAsrErrorCase::invalidConfiguration:
      logger_.error("Configuration error cannot be recovered automatically");
      break;
    case StreamingAsrErrorCase::modelsNotLoaded:
      logger_.error("Models not loaded - cannot recover automatically");
      break;
    case StreamingAsrErrorCase::bufferOverflow:
      logger_.info("Buffer overflow handled automatically");
      break;
  }
}

void StreamingAsrManager::resetDecoderForRecovery() {
  // The caller must hold neither lock: this mutex is not recursive and comes before the state
  // lock.
  std::lock_guard engine(engineMutex_);
  if (!engine_) return;
  try {
    engine_->resetDecoderState(audioSource_);
    logger_.info("Successfully reset decoder state during error recovery");
    return;
  } catch (...) {
    logger_.error("Failed to reset decoder state during recovery: " + describeCurrentException());
  }
  // The rebuild always takes the v3 set from the model cache, whatever the start was given.
  try {
    const auto folder = AsrModels::download(std::nullopt, false, kModelVersion);
    const auto models = AsrModels::load(folder, std::nullopt, kModelVersion);
    // The replacement is fully initialised before it takes over, so a failed rebuild leaves the
    // earlier engine in place.
    auto fresh = engineFactory_(config_.asrConfig());
    fresh->initialize(models);
    engine_ = std::move(fresh);
    logger_.info("Successfully reinitialized ASR manager during error recovery");
  } catch (...) {
    // Logged and not passed on, so a failed recovery does not itself end the task.
    logger_.error("Failed to reinitialize ASR manager during recovery: " + describeCurrentException());
  }
}

}  // namespace tessaro
