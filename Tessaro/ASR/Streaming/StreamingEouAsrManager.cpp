/*
 * Turns a stream of audio into text with a cache-carrying encoder and an RNN-T decoder, and
 * reports partial texts and the end of an utterance. Audio is resampled and buffered, then cut
 * into overlapping chunks; each chunk passes through mel features, encoder and decoder, and its
 * tokens join the utterance so far. loadModels() has to come before the first chunk is decoded.
 * Decoding runs under mutex_, where callbacks are only queued as numbered tickets. Once that lock
 * is released, one thread at a time delivers them in ticket order, and each outermost call waits
 * for its own.
 */
#include "Tessaro/ASR/Streaming/StreamingEouAsrManager.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <new>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ModelNames.hpp"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t sampleRate = 16000;

std::shared_ptr<MLMultiArray> zeros(platform::ml::Shape shape, MLMultiArrayDataType type) {
  return MLMultiArray::make(std::move(shape), type);  // new arrays start zero-filled
}

// Replaces `cache` with the output `name` when the encoder gave it as a multi-array.
void takeCache(const platform::ml::MLFeatureProvider& output, const std::string& name,
               std::shared_ptr<MLMultiArray>& cache) {
  // A missing output keeps the previous cache, so the next chunk still has an input for it.
  if (const auto value = output.featureValue(name); value && value->multiArrayValue()) cache = value->multiArrayValue();
}

}  // namespace

StreamingEouAsrManager::StreamingEouAsrManager(platform::ml::MLModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, std::int64_t eouDebounceMs,
                                               bool debugFeatures)
    : configuration_(configuration),
      chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      eouDebounceMs_(eouDebounceMs) {
  logger_.info("Initialized with chunk size: " + std::to_string(streaming_chunk::durationMs(chunkSize)) +
               "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

void StreamingEouAsrManager::setEouCallback(Callback callback) {
  const std::lock_guard lock(callbackMutex_);
  eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(Callback callback) {
  const std::lock_guard lock(callbackMutex_);
  partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::loadModels(const fs::path& modelDir) {
  const std::lock_guard lock(mutex_);
  logger_.info("Loading CoreML models from " + modelDir.string() + "...");
  streamingEncoder_ = platform::ml::MLModel::load(modelDir / ModelNames::ParakeetEOU::encoderFile, configuration_);
  decoder_ = platform::ml::MLModel::load(modelDir / ModelNames::ParakeetEOU::decoderFile, configuration_);
  joint_ = platform::ml::MLModel::load(modelDir / ModelNames::ParakeetEOU::jointFile, configuration_);
  tokenizer_ = std::make_unique<Tokenizer>(modelDir / ModelNames::ParakeetEOU::vocab);
  rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_);
  resetStates();
  audioBuffer_.clear();
  bufferStart_ = 0;
  logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::resetStates() {
  // One at a time: a cache that cannot be made leaves it and the ones after it as they were.
  preCache_ = zeros({1, 128, streaming_chunk::preCacheSize(chunkSize_)}, MLMultiArrayDataType::float32);
  cacheLastChannel_ = zeros({17, 1, 70, 512}, MLMultiArrayDataType::float32);
  cacheLastTime_ = zeros({17, 1, 512, 8}, MLMultiArrayDataType::float32);
  cacheLastChannelLen_ = zeros({1}, MLMultiArrayDataType::int32);
}

std::size_t StreamingEouAsrManager::bufferedSamples() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(pendingSamples());
}

std::int64_t StreamingEouAsrManager::pendingSamples() const noexcept {
  return static_cast<std::int64_t>(audioBuffer_.size() - bufferStart_);
}

void StreamingEouAsrManager::append(const std::vector<float>& samples) {
  // Consumed samples are erased only when they are at least as many as the pending ones, so an
  // erase never moves more than it removes. With 3840 consumed and 2560 pending the front is
  // erased; with 1280 consumed it stays.
  if (bufferStart_ > 0 && bufferStart_ >= audioBuffer_.size() - bufferStart_) {
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(bufferStart_));
    bufferStart_ = 0;
  }
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingEouAsrManager::drop(std::int64_t count) {
  bufferStart_ += static_cast<std::size_t>(std::min(count, pendingSamples()));
  if (bufferStart_ == audioBuffer_.size()) {
    audioBuffer_.clear();
    bufferStart_ = 0;
  }
}

void StreamingEouAsrManager::appendAudio(const platform::audio::AudioPCMBuffer& buffer) {
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  const std::lock_guard lock(mutex_);
  append(samples);
}

std::string StreamingEouAsrManager::process(const platform::audio::AudioPCMBuffer& audioBuffer) {
  const std::vector<float> samples = audioConverter_.resampleBuffer(audioBuffer);
  decodeThenNotify([&] {
    append(samples);
    processCompleteChunks();
  });
  // The text reaches the host through the callbacks and finish(), not through this return value.
  return "";
}

// Decodes while a full chunk is pending but drops only the shift, so the overlap opens the next
// chunk. For ms160, 5120 pending samples give three chunks: 5120, 3840 and 2560 are enough, and
// the remaining 1280 are not.
void StreamingEouAsrManager::processCompleteChunks() {
  while (pendingSamples() >= chunkSamples()) {
    processChunkAndDecode(audioBuffer_.data() + bufferStart_);
    drop(shiftSamples());
  }
}

std::string StreamingEouAsrManager::finish() {
  std::string text;
  decodeThenNotify([&] {
    processCompleteChunks();
    if (pendingSamples() > 0) {
      // The rest is padded with zeros to the fixed chunk length. It includes the overlap of the
      // last full chunk: for ms160, exactly 2560 samples give one full chunk and then a padded one
      // holding the last 1280.
      std::vector<float> last(static_cast<std::size_t>(chunkSamples()), 0.0f);
      std::copy(audioBuffer_.begin() + static_cast<std::ptrdiff_t>(bufferStart_), audioBuffer_.end(), last.begin());
      processChunkAndDecode(last.data());
      audioBuffer_.clear();
      bufferStart_ = 0;
    }
    if (!tokenizer_) return;
    text = tokenizer_->decode(accumulatedTokenIds_);
    // Only the token ids start afresh here; the encoder caches, the decoder state and eouDetected_
    // carry on until reset().
    accumulatedTokenIds_.clear();
  });
  return text;
}

void StreamingEouAsrManager::reset() {
  const std::lock_guard lock(mutex_);
  audioBuffer_.clear();
  bufferStart_ = 0;
  debugFeatureBuffer_.clear();
  accumulatedTokenIds_.clear();
  eouDetected_ = false;
  eouFirstDetectedAt_.reset();
  totalSamplesProcessed_ = 0;
  try {
    resetStates();
  } catch (const std::exception&) {
    // Caches that could not be made keep their previous values; the stream goes on with them.
  }
  if (rnntDecoder_) rnntDecoder_->resetState();
  processedChunks_ = 0;
}

void StreamingEouAsrManager::injectSilence(double seconds) {
  // 2^63 is exact in a double; a count at or beyond it has no 64-bit sample index.
  const double samples = std::trunc(seconds * static_cast<double>(sampleRate));
  // Must come before the cast, since converting an out-of-range double to an integer is undefined.
  // The negated comparison also rejects a finite duration whose product overflows to infinity.
  if (!std::isfinite(seconds) || seconds < 0.0 || !(samples < 9223372036854775808.0)) {
    throw ASRError::processingFailed("Cannot inject " + std::to_string(seconds) +
                                     " seconds of silence: the duration must be finite, not negative and within the "
                                     "64-bit sample range");
  }
  const auto count = static_cast<std::int64_t>(samples);
  const std::lock_guard lock(mutex_);
  try {
    // Subtracting avoids an overflow in the sum. resize() would throw std::length_error beyond
    // max_size(), which the handler below does not catch, so the case is turned into bad_alloc.
    // The silence is only buffered; a later process() or finish() decodes it.
    if (static_cast<std::uint64_t>(count) > audioBuffer_.max_size() - audioBuffer_.size()) throw std::bad_alloc();
    audioBuffer_.resize(audioBuffer_.size() + static_cast<std::size_t>(count), 0.0f);
  } catch (const std::bad_alloc&) {
    throw ASRError::processingFailed("Cannot buffer " + std::to_string(count) + " samples of silence");
  }
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& file) const {
  nlohmann::json object;
  std::size_t count = 0;
  {
    const std::lock_guard lock(mutex_);
    object["mel_features"] = debugFeatureBuffer_;
    count = debugFeatureBuffer_.size();
  }
  object["count"] = count;
  const std::string text = object.dump(2);
  // Written beside the target and renamed over it, so a failed write never leaves half a file.
  const fs::path partial = fs::path(file).concat(".partial");
  {
    std::ofstream stream(partial, std::ios::binary | std::ios::trunc);
    stream << text;
    stream.close();
    // Checked after close(), because buffered data may fail to reach the disk only then.
    if (!stream) {
      std::error_code removeError;
      fs::remove(partial, removeError);
      throw std::system_error(std::make_error_code(std::errc::io_error), "cannot write " + partial.string());
    }
  }
  fs::rename(partial, file);
  logger_.info("Dumped " + std::to_string(count) + " features to " + file.string());
}

// Runs one chunk through features, encoder and decoder. The caller holds mutex_, and `chunk` must
// point to chunkSamples() readable samples.
void StreamingEouAsrManager::processChunkAndDecode(const float* chunk) {
  if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ || !rnntDecoder_) {
    throw ASRError::notInitialized();
  }
  // Every chunk starts its preemphasis from 0.
  const auto features = melProcessor_.computeFlat(std::vector<float>(chunk, chunk + chunkSamples()), 0.0f);
  auto audioSignal = MLMultiArray::make({1, melProcessor_.nMels, features.melLength}, MLMultiArrayDataType::float32);
  std::copy(features.mel.begin(), features.mel.end(), audioSignal->data<float>());
  auto audioLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  audioLength->data<std::int32_t>()[0] = static_cast<std::int32_t>(features.melLength);
  if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), features.mel.begin(), features.mel.end());

  const platform::ml::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"audio_signal", audioSignal},
      {"audio_length", audioLength},
      {"pre_cache", preCache_},
      {"cache_last_channel", cacheLastChannel_},
      {"cache_last_time", cacheLastTime_},
      {"cache_last_channel_len", cacheLastChannelLen_},
  });
  const auto output = streamingEncoder_->prediction(input);
  takeCache(*output, "new_pre_cache", preCache_);
  takeCache(*output, "new_cache_last_channel", cacheLastChannel_);
  takeCache(*output, "new_cache_last_time", cacheLastTime_);
  takeCache(*output, "new_cache_last_channel_len", cacheLastChannelLen_);
  const auto encoded = output->featureValue("encoded_output");
  if (!encoded || !encoded->multiArrayValue()) throw ASRError::processingFailed("Missing encoder output");

  const DecodeResult result =
      rnntDecoder_->decodeWithEOU(*encoded->multiArrayValue(), 0, 0, streaming_chunk::validOutputLen(chunkSize_));
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
  const bool newTokens = !result.tokenIds.empty();
  if (newTokens) report(partialCallback_);
  // Counts the shift, not the chunk, because chunks overlap. It is added before the
  // end-of-utterance check, which measures time by it.
  totalSamplesProcessed_ += shiftSamples();
  updateEndOfUtterance(result.eouDetected, newTokens);
  ++processedChunks_;
}

// Confirms an end of utterance once the decoder has signalled it, without new tokens, for the
// debounce time. Time is counted in audio, not by a clock: for ms160 each chunk adds 1280 samples,
// or 80 ms. With a debounce of 200 ms and a candidate at 12800 samples, the next chunks give 80,
// 160 and 240 ms, and the third confirms. eouDetected_ then blocks further reports until reset().
void StreamingEouAsrManager::updateEndOfUtterance(bool eouToken, bool newTokens) {
  if (!eouToken || newTokens) {
    // No end of utterance, or speech went on: no candidate.
    eouFirstDetectedAt_.reset();
    return;
  }
  if (!eouFirstDetectedAt_) {
    eouFirstDetectedAt_ = totalSamplesProcessed_;
    logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
  }
  const std::int64_t elapsed = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / sampleRate;
  if (elapsed < eouDebounceMs_.load() || eouDetected_.load()) return;
  eouDetected_ = true;
  logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " + std::to_string(elapsed) +
               "ms silence");
  report(eouCallback_);
}

// Queues a callback with the utterance's whole text as it stands now, so later chunks do not
// change what it is given. The callback is copied under callbackMutex_, since a setter may replace
// it meanwhile.
void StreamingEouAsrManager::report(const Callback& callback) {
  Callback target;
  {
    const std::lock_guard lock(callbackMutex_);
    target = callback;
  }
  if (!target || !tokenizer_) return;
  std::string text = tokenizer_->decode(accumulatedTokenIds_);
  const std::lock_guard lock(notificationMutex_);
  notifications_.push_back({std::move(target), std::move(text), queuedTicket_ + 1, reportTo_});
  reportTo_->lastTicket = ++queuedTicket_;
}

// Runs `work` under mutex_ and delivers the callbacks it queued after releasing it, so a callback
// may call back into this object without deadlock.
void StreamingEouAsrManager::decodeThenNotify(const std::function<void()>& work) {
  Delivery call;
  // Called from inside a callback: the delivery running below us on this thread takes our
  // callbacks and runs them once that callback returns; waiting for them here would wait for
  // ourselves.
  Delivery* const outer = deliveryOnThisThread();
  std::exception_ptr failure;
  try {
    const std::lock_guard lock(mutex_);
    reportTo_ = outer ? outer : &call;
    work();
  } catch (...) {
    // Chunks decoded before the failure keep their callbacks.
    failure = std::current_exception();
  }
  if (!outer) awaitDelivery(call);
  // A decode failure wins over callback errors, and the first callback error over later ones. With
  // a failure and three callback errors, 2 + 1 = 3 are dropped; without the failure, 2.
  const int dropped = call.laterErrors + (failure && call.firstError ? 1 : 0);
  if (dropped > 0) {
    logger_.warning("Dropped the errors of " + std::to_string(dropped) + " callback(s): the call ends with an earlier one");
  }
  if (failure) std::rethrow_exception(failure);
  if (call.firstError) std::rethrow_exception(call.firstError);
}

StreamingEouAsrManager::Delivery* StreamingEouAsrManager::deliveryOnThisThread() {
  const std::lock_guard lock(notificationMutex_);
  return deliverer_ == std::this_thread::get_id() ? delivering_ : nullptr;
}

// Whichever waiting thread finds no deliverer becomes it; the others sleep until a ticket is done.
// If one call queued tickets 1 and 2 and another queued 3, the second may run all three, and the
// first returns after 2.
void StreamingEouAsrManager::awaitDelivery(Delivery& call) {
  std::unique_lock lock(notificationMutex_);
  while (deliveredTicket_ < call.lastTicket) {
    if (deliverer_ == std::thread::id{}) {
      deliverThrough(call, lock);
    } else {
      progressed_.wait(lock);
    }
  }
}

void StreamingEouAsrManager::deliverThrough(Delivery& call, std::unique_lock<std::mutex>& lock) {
  deliverer_ = std::this_thread::get_id();
  delivering_ = &call;
  // Every ticket up to call.lastTicket is queued, those of other threads' calls decoded before
  // ours included; calls made from the callbacks here move call.lastTicket on.
  while (deliveredTicket_ < call.lastTicket) {
    const Notification next = std::move(notifications_.front());
    notifications_.pop_front();
    // Unlocked while the callback runs, so that it and other threads can queue more.
    lock.unlock();
    std::exception_ptr error;
    try {
      next.callback(next.text);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error && next.owner->firstError) {
      ++next.owner->laterErrors;
    } else if (error) {
      next.owner->firstError = error;
    }
    // Advanced only after the error is stored: the owner is a local of a call that may return as
    // soon as its last ticket counts as delivered. Notifying after each ticket lets that call
    // leave while delivery goes on.
    deliveredTicket_ = next.ticket;
    progressed_.notify_all();
  }
  // A thread waiting for later tickets takes over.
  deliverer_ = {};
  delivering_ = nullptr;
  progressed_.notify_all();
}

}  // namespace tessaro
