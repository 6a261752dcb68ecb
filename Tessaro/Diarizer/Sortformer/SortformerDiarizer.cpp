/*
 * Turns audio into speaker probabilities, either as a stream or for a whole recording. Streamed
 * samples become mel frames in featureBuffer_, nextChunk cuts model inputs from them, runChunk
 * runs the model and advances state_, and deliver numbers the confirmed frames and adds them to
 * the timeline. processComplete restarts the stream and sends a loader's chunks through the same
 * runChunk, then installs a new timeline. The entry points take the one mutex through lock(), and
 * the helpers expect it to be held. Models must be installed by initialize before processing.
 */
#include "Tessaro/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "Tessaro/Diarizer/Sortformer/SortformerError.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {
namespace {

constexpr std::int64_t kDiarizerMelBands = SortformerConfig::melFeatures;
constexpr std::int64_t kDiarizerSubsampling = SortformerConfig::subsamplingFactor;
constexpr std::int64_t kDiarizerSpeakers = SortformerConfig::numSpeakers;

// Model frames of context in `melFrames` mel frames: the left context rounded to nearest, the
// right context rounded up.
std::int64_t diarizerLeftContextFrames(std::int64_t melFrames) {
  // 3 mel frames give 0, 4 give 1 and 8 give 1.
  return (melFrames + kDiarizerSubsampling / 2) / kDiarizerSubsampling;
}
std::int64_t diarizerRightContextFrames(std::int64_t melFrames) {
  // A partial frame counts as a whole one: 1 gives 1, 8 gives 1, 9 gives 2.
  return (melFrames + kDiarizerSubsampling - 1) / kDiarizerSubsampling;
}

void appendToDiarizerBuffer(std::vector<float>& to, const std::vector<float>& values) {
  to.insert(to.end(), values.begin(), values.end());
}

// Marks the current thread as running the progress callback while it lives.
class DiarizerCallbackScope {
 public:
  explicit DiarizerCallbackScope(std::atomic<std::thread::id>& thread) : thread_(thread) {
    thread_ = std::this_thread::get_id();
  }
  // Runs also when the callback throws. A default id matches no running thread, so lock() accepts
  // this thread again.
  ~DiarizerCallbackScope() { thread_ = std::thread::id{}; }
  // A copy's destructor would clear the mark while the callback is still running.
  DiarizerCallbackScope(const DiarizerCallbackScope&) = delete;
  DiarizerCallbackScope& operator=(const DiarizerCallbackScope&) = delete;

 private:
  std::atomic<std::thread::id>& thread_;
};

}  // namespace

SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config,
                                       const SortformerPostProcessingConfig& postProcessingConfig)
    : config_(config),
      postProcessingConfig_(postProcessingConfig),
      stateUpdater_(config),
      timeline_(std::make_shared<SortformerTimeline>(postProcessingConfig)),
      state_(config) {
  // Room for one model input and one step; by default (112 + 48) x 128 = 20480 floats.
  featureBuffer_.reserve(
      static_cast<std::size_t>((config_.chunkMelFrames() + config_.coreFrames()) * kDiarizerMelBands));
}

// Threads other than the callback's wait here until the mutex is free. The id test needs no lock:
// a thread can find its own id only if it set it itself.
std::unique_lock<std::mutex> SortformerDiarizer::lock() const {
  // The callback runs with the mutex held: waiting for it here would never end.
  if (callbackThread_.load() == std::this_thread::get_id()) {
    throw SortformerError::invalidState("the progress callback of processComplete called back into its diarizer");
  }
  return std::unique_lock(mutex_);
}

// The caller shares the live object: a later restart of the stream resets it in place, while
// processComplete puts a new one in its stead.
std::shared_ptr<SortformerTimeline> SortformerDiarizer::timeline() const {
  const auto held = lock();
  return timeline_;
}

bool SortformerDiarizer::isAvailable() const {
  const auto held = lock();
  return models_.has_value();
}

SortformerStreamingState SortformerDiarizer::state() const {
  const auto held = lock();
  // The copy is made before `held` is released, so it is one consistent state.
  return state_;
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
  const auto held = lock();
  return numFramesProcessed_;
}

// Clears the input side and the timeline but leaves state_ and numFramesProcessed_ to the caller;
// startStream and cleanup both set them as well.
void SortformerDiarizer::resetBuffers() {
  audioBuffer_.clear();
  featureBuffer_.clear();
  // This sample precedes the buffered audio; kept, it would carry the old stream into the new
  // one's first mel computation.
  lastAudioSample_ = 0.0f;
  startFeat_ = 0;
  diarizerChunkIndex_ = 0;
  timeline_->reset();
  featureBuffer_.reserve(
      static_cast<std::size_t>((config_.chunkMelFrames() + config_.coreFrames()) * kDiarizerMelBands));
}

void SortformerDiarizer::startStream() {
  state_ = SortformerStreamingState(config_);
  resetBuffers();
  // Results restart at frame 0 as the reset timeline does, so both number frames alike.
  numFramesProcessed_ = 0;
}

// Needs the mutex held. New models begin a fresh stream, so no cache or FIFO content from the
// previous ones reaches them.
void SortformerDiarizer::install(SortformerModels models) {
  models_ = std::move(models);
  startStream();
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
  lock().unlock();  // refuses a call from the progress callback before the load
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  // Loading runs without the mutex, so other threads can go on using the installed models until
  // the swap below.
  auto models = SortformerModels::load(config_, mainModelPath);
  // Read now because install moves `models` away.
  const double duration = models.compilationDuration;
  {
    const auto held = lock();
    install(std::move(models));
  }
  logger_.info("Sortformer initialized in " + describeFixed(duration, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
  const auto held = lock();
  install(std::move(models));
  logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::reset() {
  const auto held = lock();
  startStream();
  logger_.debug("Sortformer state reset");
}

// Afterwards processing throws notInitialized until initialize installs models again.
void SortformerDiarizer::cleanup() {
  const auto held = lock();
  models_.reset();
  state_.cleanup();
  resetBuffers();
  numFramesProcessed_ = 0;
  logger_.info("Sortformer resources cleaned up");
}

void SortformerDiarizer::addAudio(std::span<const float> samples) {
  const auto held = lock();
  appendAudio(samples);
}

std::optional<SortformerChunkResult> SortformerDiarizer::process() {
  const auto held = lock();
  return processLocked();
}

std::optional<SortformerChunkResult> SortformerDiarizer::processSamples(std::span<const float> samples) {
  // One lock covers both steps, so no other thread's audio can come between them.
  const auto held = lock();
  appendAudio(samples);
  return processLocked();
}

void SortformerDiarizer::appendAudio(std::span<const float> samples) {
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  computeMelFrames();
}

// Converts buffered audio to mel frames once there is enough for the next chunk. By default the
// first chunk needs 48 + 56 = 104 frames, or 400 + 103 x 160 = 16880 samples. After it 64 frames
// remain and startFeat_ is 8, so 48 more are needed, or 7680 samples.
void SortformerDiarizer::computeMelFrames() {
  constexpr std::int64_t window = SortformerConfig::melWindow;
  constexpr std::int64_t hop = SortformerConfig::melStride;
  const auto buffered = static_cast<std::int64_t>(audioBuffer_.size());
  if (buffered < window) return;
  const auto available = static_cast<std::int64_t>(featureBuffer_.size()) / kDiarizerMelBands;
  const std::int64_t needed =
      startFeat_ + config_.coreFrames() + std::int64_t{config_.chunkRightContext} * kDiarizerSubsampling - available;
  // The next chunk's features are already there; the audio waits in its buffer.
  if (needed <= 0) return;
  // Wait until the audio covers every frame the next chunk needs.
  const std::int64_t required = featureBuffer_.empty() ? window + (needed - 1) * hop : needed * hop;
  if (buffered < required) return;

  const auto mel = melSpectrogram_.computeFlatTransposed(audioBuffer_, lastAudioSample_);
  if (mel.numFrames <= 0 || mel.melLength <= 0) return;
  featureBuffer_.insert(featureBuffer_.end(), mel.mel.begin(), mel.mel.begin() + mel.numFrames * kDiarizerMelBands);
  const std::int64_t consumed = mel.numFrames * hop;
  // The frames can span more hops than there are samples. Then no sample exists at consumed - 1,
  // so the buffer is emptied and the carried sample returns to zero.
  if (consumed > buffered) {
    lastAudioSample_ = 0.0f;
    audioBuffer_.clear();
    return;
  }
  // Must be read before the erase removes it. Samples beyond the consumed hops stay for the next
  // call: 104 frames out of 16880 samples leave 240.
  lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(consumed - 1)];
  audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + consumed);
}

// Cuts the next core with its context into chunkScratch_. By default, 104 frames with startFeat_ 0
// give a chunk of 104 without left context; startFeat_ becomes 48, 40 frames are dropped and it
// ends at 8. The next chunk then spans 8 + 48 + 56 = 112.
std::optional<SortformerDiarizer::Chunk> SortformerDiarizer::nextChunk() {
  const std::int64_t leftMel = std::max<std::int64_t>(0, std::int64_t{config_.chunkLeftContext} * kDiarizerSubsampling);
  const std::int64_t rightMel =
      std::max<std::int64_t>(0, std::int64_t{config_.chunkRightContext} * kDiarizerSubsampling);
  const auto available = static_cast<std::int64_t>(featureBuffer_.size()) / kDiarizerMelBands;
  const std::int64_t endFeat = std::min(available, startFeat_ + config_.coreFrames());
  // Without the full look-ahead nothing is cut and no position moves, so a later call can try
  // again.
  if (startFeat_ >= endFeat || available < endFeat + rightMel) return std::nullopt;
  const std::int64_t leftOffset = std::min(startFeat_, leftMel);
  const std::int64_t from = startFeat_ - leftOffset;
  const std::int64_t to = endFeat + rightMel;
  // Copied out before the erase below shifts the buffer.
  chunkScratch_.assign(featureBuffer_.begin() + from * kDiarizerMelBands,
                       featureBuffer_.begin() + to * kDiarizerMelBands);
  startFeat_ = endFeat;
  // Keep exactly the left context before the next core.
  if (const std::int64_t drop = startFeat_ - leftMel; drop >= 1) {
    featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * kDiarizerMelBands);
    // startFeat_ is an index into the buffer, so it moves back with the erased frames.
    startFeat_ -= drop;
  }
  return Chunk{to - from, leftOffset};
}

StreamingUpdateResult SortformerDiarizer::runChunk(std::span<const float> features, std::int64_t melFrames,
                                                   std::int64_t leftOffset, std::int64_t rightOffset) {
  // The model reads the cache and FIFO as the previous chunk left them; streamingUpdate changes
  // them only afterwards.
  models_->runMainModel(features, melFrames, state_.spkcache, state_.spkcacheLength, state_.fifo, state_.fifoLength,
                        modelOutput_);
  // Only the rows the model reports are embeddings (the vector keeps its capacity).
  auto& embeddings = modelOutput_.chunkEmbeddings;
  const auto rows = static_cast<std::size_t>(modelOutput_.chunkLength);
  // The minimum lets the resize only shrink, so no zero rows are invented when fewer values are
  // stored than reported.
  embeddings.resize(std::min(embeddings.size(), rows * SortformerConfig::preEncoderDims));
  // The context sizes come from the chunk's real offsets, so a chunk that starts without left
  // context is read as such even when it is not the first since a reset (a stream after a
  // whole-recording run).
  return stateUpdater_.streamingUpdate(state_, embeddings, modelOutput_.predictions,
                                       diarizerLeftContextFrames(leftOffset), diarizerRightContextFrames(rightOffset));
}

std::optional<SortformerChunkResult> SortformerDiarizer::processLocked() {
  if (!models_) throw SortformerError::notInitialized();
  std::vector<float> confirmed;
  std::vector<float> tentative;
  const std::int64_t rightMel = std::int64_t{config_.chunkRightContext} * kDiarizerSubsampling;
  try {
    while (const auto chunk = nextChunk()) {
      auto update = runChunk(chunkScratch_, chunk->melFrames, chunk->leftOffset, rightMel);
      appendToDiarizerBuffer(confirmed, update.confirmed);
      // Only the last chunk's look-ahead is kept; the frames of earlier ones have been confirmed
      // by the chunks that followed.
      tentative = std::move(update.tentative);
      ++diarizerChunkIndex_;
    }
  } catch (...) {
    // What the call already confirmed stays confirmed: the state has moved past those frames.
    deliver(std::move(confirmed), std::move(tentative));
    // The caller gets the error instead of a result, so frames confirmed before it are found in
    // the timeline.
    throw;
  }
  return deliver(std::move(confirmed), std::move(tentative));
}

std::optional<SortformerChunkResult> SortformerDiarizer::deliver(std::vector<float> confirmed,
                                                                 std::vector<float> tentative) {
  // Without confirmed frames the tentative ones are dropped too, and neither the count nor the
  // timeline changes.
  if (confirmed.empty()) return std::nullopt;
  const auto frames = static_cast<std::int64_t>(confirmed.size()) / kDiarizerSpeakers;
  const auto tentativeFrames = static_cast<std::int64_t>(tentative.size()) / kDiarizerSpeakers;
  // Uses the count before it is advanced below, so this is the number of the first new frame. 24
  // confirmed values are 6 frames.
  SortformerChunkResult result(numFramesProcessed_, std::move(confirmed), frames, std::move(tentative),
                               tentativeFrames);
  numFramesProcessed_ += frames;
  timeline_->addChunk(result);
  return result;
}

// Holds the mutex for the whole run, callbacks included, so other threads wait until the recording
// is done. A stream in progress is discarded.
std::shared_ptr<SortformerTimeline> SortformerDiarizer::processComplete(const std::vector<float>& samples,
                                                                        const ProgressCallback& progressCallback) {
  const auto held = lock();
  if (!models_) throw SortformerError::notInitialized();
  startStream();
  SortformerFeatureLoader loader(config_, samples);
  const auto total = static_cast<std::int64_t>(samples.size());
  // 48 x 160 = 7680 samples per step by default.
  const std::int64_t samplesPerChunk = config_.coreFrames() * SortformerConfig::melStride;
  std::vector<float> predictions;
  std::vector<float> tentative;
  std::int64_t chunks = 0;
  while (auto chunk = loader.next()) {
    auto update = runChunk(chunk->chunkFeatures, chunk->chunkLength, chunk->leftOffset, chunk->rightOffset);
    appendToDiarizerBuffer(predictions, update.confirmed);
    tentative = std::move(update.tentative);
    ++chunks;
    ++diarizerChunkIndex_;
    if (progressCallback) {
      const DiarizerCallbackScope scope(callbackThread_);
      // Whole steps can pass the end of the recording: with 10000 samples the second chunk reports
      // 10000, not 15360.
      progressCallback(std::min(total, diarizerChunkIndex_ * samplesPerChunk), total, chunks);
    }
  }
  // The last chunk's look-ahead is the end of the recording: it counts as results.
  appendToDiarizerBuffer(predictions, tentative);
  // Counted after the look-ahead is appended, so audio streamed next is numbered from the end of
  // this recording.
  numFramesProcessed_ = static_cast<std::int64_t>(predictions.size()) / kDiarizerSpeakers;
  if (config_.debugMode) {
    const std::string line = "[DEBUG] Phase 2 complete: diarizerChunks=" + std::to_string(diarizerChunkIndex_) +
                             ", totalProbs=" + std::to_string(predictions.size()) +
                             ", totalFrames=" + std::to_string(numFramesProcessed_) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  // A new object rather than a refill, so holders of the previous timeline do not see these
  // results.
  timeline_ = std::make_shared<SortformerTimeline>(predictions, postProcessingConfig_, true);
  return timeline_;
}

}  // namespace tessaro
