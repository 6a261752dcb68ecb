/*
 * Turns recordings into text with a set of transducer models, which initialize() has to supply
 * first. Buffers and shorter files are converted to plain samples and go through
 * transcribeWithState(), while a file estimated above the streaming threshold is read from disk by
 * a ChunkProcessor that is handed the manager. A successful transcription re-primes both decoder
 * states, so one recording's context does not carry into the next. Recordings longer than one
 * window get a progress session, which endingSessionOnFailure() closes with the error when the
 * work throws. The builders near the end give the models their named input arrays.
 */
#include "Tessaro/ASR/AsrManager.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/ChunkProcessor.hpp"
#include "Tessaro/Shared/StreamingAudioSourceFactory.hpp"
#include "Tessaro/ASR/MLArrayCache.hpp"
#include "Tessaro/ASR/TDT/TdtDecoderV2.hpp"
#include "Tessaro/ASR/TDT/TdtDecoderV3.hpp"

// The recognition manager: lifecycle, entry points, decoder states, the choice of decoder and
// the builders of model inputs. The window pipeline itself is in AsrTranscription.cpp.
namespace tessaro {

using platform::ml::MLFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Both decoder states start fresh but unprimed, because priming needs a decoder model and none is
// loaded yet.
AsrManager::AsrManager(ASRConfig config)
    : config_(std::move(config)),
      microphoneDecoderState_(TdtDecoderState::make()),
      systemDecoderState_(TdtDecoderState::make()) {
  // Started in the constructor body, when all members exist, since the job reaches
  // progressEmitter_ through the captured pointer. That pointer also means the manager must keep
  // its address for as long as the job runs.
  warmUp_ = std::jthread([this] {
    // One audio window, one audio length and one recurrent state: the arrays every window takes.
    sharedMLArrayCache().prewarm({{{1, windowSamples}, MLMultiArrayDataType::float32},
                                  {{1}, MLMultiArrayDataType::int32},
                                  {{TdtDecoderState::layers, 1, TdtDecoderState::hiddenSize}, MLMultiArrayDataType::float32}});
    progressEmitter_.ensureSession();
  });
}

AsrManager::~AsrManager() = default;

// Keeps the whole set beside the single model pointers: the pointers run the models, while the set
// supplies the version by which tdtDecodeWithTimings() chooses a decoder. Priming the states is a
// separate step that works only after this call.
void AsrManager::initialize(const AsrModels& models) {
  logger_.info("Initializing AsrManager with provided models");
  asrModels_ = models;
  preprocessorModel_ = models.preprocessor;
  encoderModel_ = models.encoder;
  decoderModel_ = models.decoder;
  jointModel_ = models.joint;
  vocabulary_ = models.vocabulary;
  logger_.info("Token duration optimization model loaded successfully");
  logger_.info("AsrManager initialized successfully with provided models");
}

// After cleanup() the stored set is still there but the model pointers are null, so the answer has
// to come from the pointers and not from asrModels_ alone.
bool AsrManager::isAvailable() const {
  const bool core = encoderModel_ && decoderModel_ && jointModel_;
  if (!asrModels_) return core;
  return core && preprocessorModel_ != nullptr;
}

std::shared_ptr<ProgressEmitter::Stream> AsrManager::transcriptionProgressStream() {
  return progressEmitter_.currentStream();
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, AudioSource source) {
  // Exactly 240000 samples still count as one window; 240001 make the recording long.
  const bool isLong = static_cast<std::int64_t>(samples.size()) > windowSamples;
  if (isLong) progressEmitter_.ensureSession();
  return endingSessionOnFailure(isLong, [&] {
    ASRResult result = transcribeWithState(samples, decoderState(source));
    // Runs inside the guarded work and before the session is finished, so a failure while
    // re-priming still reaches the progress stream as an error.
    resetDecoderState();
    if (isLong) progressEmitter_.finishSession();
    return result;
  });
}

ASRResult AsrManager::transcribe(const platform::audio::AudioPCMBuffer& buffer, AudioSource source) {
  return transcribe(audioConverter_.resampleBuffer(buffer), source);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, AudioSource source) {
  if (config_.streamingEnabled) {
    const platform::audio::AudioFile audioFile(file);
    // Scales the file's frame count to the engine's rate and rounds up. With the default settings,
    // 1440000 frames at 48 kHz give 480000, which does not exceed the threshold, so the file is
    // converted whole; one more frame gives 480001 and selects the disk-backed path.
    const double estimate = std::ceil(static_cast<double>(audioFile.length()) * static_cast<double>(config_.sampleRate) /
                                      audioFile.processingFormat().sampleRate());
    if (estimate > static_cast<double>(config_.streamingThreshold)) return transcribeStreaming(file, source);
  }
  return transcribe(audioConverter_.resampleAudioFile(file), source);
}

ASRResult AsrManager::transcribeStreaming(const std::filesystem::path& file, AudioSource) {
  if (!isAvailable()) throw ASRError::notInitialized();
  // Taken before the file is converted, so the time measured from it includes the conversion.
  const auto startTime = Clock::now();
  const auto made = StreamingAudioSourceFactory().makeDiskBackedSource(file, static_cast<int>(config_.sampleRate));
  const DiskBackedAudioSampleSource& source = made.source;
  const std::int64_t count = source.sampleCount();
  // The count is that of the resampled audio, as the minimum is meant at the engine's rate. The
  // failure handler below is not in place yet, so the temporary file has to be removed here.
  if (count < minimumSamples) {
    source.cleanup();
    throw ASRError::invalidAudioData();
  }
  const bool isLong = count > windowSamples;
  if (isLong) progressEmitter_.ensureSession();
  return endingSessionOnFailure(
      isLong,
      [&] {
        ASRResult result = ChunkProcessor(source).process(
            *this, startTime, [this](double fraction) { progressEmitter_.report(fraction); });
        // If the re-priming that follows throws, the failure handler calls cleanup() again, so
        // cleanup() has to bear being called twice.
        source.cleanup();
        resetDecoderState();
        if (isLong) progressEmitter_.finishSession();
        return result;
      },
      [&] { source.cleanup(); });
}

// The order matters: `onFailure` first, then the session, then the rethrow. `onFailure` must not
// throw, because its error would replace the original one and leave the session open.
ASRResult AsrManager::endingSessionOnFailure(bool isLong, const std::function<ASRResult()>& work,
                                             const std::function<void()>& onFailure) {
  std::exception_ptr failure;
  try {
    return work();
  } catch (...) {
    // Keeps the exception object alive beyond the catch block, so the caller receives the original
    // error with its type.
    failure = std::current_exception();
  }
  if (onFailure) onFailure();
  // The progress stream gets the error once this catch has ended: its consumer rethrows it on
  // another thread, which must not overlap this thread's handling of it.
  if (isLong) progressEmitter_.failSession(failure);
  std::rethrow_exception(std::move(failure));
}

ASRResult AsrManager::transcribeLongAudio(const std::vector<float>& samples, Clock::time_point startTime) {
  // The progress session around this path is opened and closed by transcribe().
  ASRResult result =
      ChunkProcessor(samples).process(*this, startTime, [this](double fraction) { progressEmitter_.report(fraction); });
  // Rescoring needs the audio the result came from, which this path still holds in memory.
  return vocabBoostingEnabled() ? applyVocabularyRescoring(result, samples) : result;
}

// The model check precedes the reset, so without a decoder the state stays untouched. When the
// prediction itself fails, the state is left reset but unprimed.
void AsrManager::initializeDecoderState(TdtDecoderState& state) {
  if (!decoderModel_) throw ASRError::notInitialized();
  state.reset();
  const auto input = prepareDecoderInput(state.hiddenState, state.cellState);
  state.update(*predict(*decoderModel_, *input));
}

// Costs two decoder runs, one per source, whichever source was just used.
void AsrManager::resetDecoderState() {
  initializeDecoderState(microphoneDecoderState_);
  initializeDecoderState(systemDecoderState_);
}

void AsrManager::resetDecoderState(AudioSource source) { initializeDecoderState(decoderState(source)); }

void AsrManager::resetState() {
  microphoneDecoderState_ = TdtDecoderState::make();
  systemDecoderState_ = TdtDecoderState::make();
}

// Calls resetState() and not resetDecoderState(), which would throw now that the decoder model is
// released.
void AsrManager::cleanup() {
  preprocessorModel_.reset();
  encoderModel_.reset();
  decoderModel_.reset();
  jointModel_.reset();
  resetState();
  disableVocabularyBoosting();
  logger_.info("AsrManager resources cleaned up");
}

// Returns a reference to the manager's own state, so what a decode changes through it is still
// there for the next window of that source.
TdtDecoderState& AsrManager::decoderState(AudioSource source) {
  return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}

TdtHypothesis AsrManager::tdtDecodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                               std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                               std::span<const float>, TdtDecoderState& decoderState,
                                               std::int64_t contextFrameAdjustment, bool isLastChunk,
                                               std::int64_t globalFrameOffset) {
  if (!asrModels_ || !decoderModel_ || !jointModel_) throw ASRError::notInitialized();
  // Version v3 has a decoder of its own; the other versions share the second one. The audio span
  // is unnamed because neither call passes it on.
  if (asrModels_->version == AsrModelVersion::v3) {
    return TdtDecoderV3(config_).decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames,
                                                   *decoderModel_, *jointModel_, decoderState, contextFrameAdjustment,
                                                   isLastChunk, globalFrameOffset);
  }
  const auto blankId = static_cast<std::int64_t>(vocabulary_.size()) - 1;
  return TdtDecoderV2(config_, blankId)
      .decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *decoderModel_, *jointModel_,
                         decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset);
}

// `actualLength` tells the model how much of a padded array is real audio: 240000 samples with an
// `actualLength` of 100000 give a [1, 240000] signal and a length of 100000. Without it the full
// count is sent.
std::shared_ptr<MLFeatureProvider> AsrManager::preparePreprocessorInput(const std::vector<float>& samples,
                                                                        std::optional<std::int64_t> actualLength) const {
  const auto count = static_cast<std::int64_t>(samples.size());
  auto audio = sharedMLArrayCache().getArray({1, count}, MLMultiArrayDataType::float32);
  audio->writeFloats(samples.data());
  return createFeatureProvider({{"audio_signal", audio},
                                {"audio_length", createScalarArray(actualLength.value_or(count), {1}, MLMultiArrayDataType::int32)}});
}

std::shared_ptr<MLFeatureProvider> AsrManager::windowInput(std::span<const float> samples, std::int64_t windowLength,
                                                           std::int64_t audioLength) {
  const platform::ml::Shape shape{1, windowLength};
  // The raw copy below needs neighbouring samples side by side in memory, hence the stride test. A
  // different window length also calls for another array.
  if (!audioInput_ || audioInput_->shape() != shape || audioInput_->strides().back() != 1) {
    audioInput_ = sharedMLArrayCache().getArray(shape, MLMultiArrayDataType::float32);
  }
  float* destination = audioInput_->data<float>();
  const std::size_t copied = std::min(samples.size(), static_cast<std::size_t>(windowLength));
  std::copy_n(samples.begin(), copied, destination);
  // The array may still hold the previous window, so the rest must be cleared: 100000 samples in a
  // window of 240000 leave 140000 positions to zero. Samples beyond the window were already cut
  // off by the minimum above.
  std::fill(destination + copied, destination + windowLength, 0.0f);
  return createFeatureProvider({{"audio_signal", audioInput_},
                                {"audio_length", createScalarArray(audioLength, {1}, MLMultiArrayDataType::int32)}});
}

std::shared_ptr<MLFeatureProvider> AsrManager::prepareDecoderInput(const std::shared_ptr<MLMultiArray>& hiddenState,
                                                                   const std::shared_ptr<MLMultiArray>& cellState) {
  return createFeatureProvider({{"targets", createScalarArray(0, {1, 1}, MLMultiArrayDataType::int32)},
                                {"target_length", createScalarArray(1, {1}, MLMultiArrayDataType::int32)},
                                {"h_in", hiddenState},
                                {"c_in", cellState}});
}

std::shared_ptr<MLFeatureProvider> AsrManager::createFeatureProvider(
    const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>& features) {
  std::map<std::string, platform::ml::MLFeatureValue> dictionary;
  // A name given twice keeps the last array.
  for (const auto& [name, array] : features) dictionary.insert_or_assign(name, platform::ml::MLFeatureValue(array));
  return std::make_shared<platform::ml::MLDictionaryFeatureProvider>(std::move(dictionary));
}

// Writes element 0 only, so the shape should describe a single element, such as {1} or {1, 1}. The
// value passes through a double, which is exact for integers up to 2^53.
std::shared_ptr<MLMultiArray> AsrManager::createScalarArray(std::int64_t value, const platform::ml::Shape& shape,
                                                            MLMultiArrayDataType dataType) {
  auto array = MLMultiArray::make(shape, dataType);
  array->setValue(std::int64_t{0}, static_cast<double>(value));
  return array;
}

// Built on first use and then kept, which is why predict() cannot be const.
const platform::ml::MLPredictionOptions& AsrManager::predictionOptions() {
  if (!predictionOptions_) predictionOptions_ = AsrModels::optimizedPredictionOptions();
  return *predictionOptions_;
}

std::shared_ptr<MLFeatureProvider> AsrManager::predict(const platform::ml::MLModel& model,
                                                       const platform::ml::MLFeatureProvider& input) {
  return model.prediction(input, predictionOptions());
}

}  // namespace tessaro
