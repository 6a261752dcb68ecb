/*
 * Model shapes are settled once in the constructor, and each extractEmbeddings call then works
 * through a Run of its own. Run keeps two queues: chunks whose samples wait for the FBank model,
 * and embeddings that wait for PLDA. A full first queue goes through the FBank model, its outputs
 * feed the Embedding model once per usable speaker slot, and those embeddings fill the second
 * queue, which flushes into the results. The last flushes must keep that order, because flushing
 * FBank can add embeddings to the PLDA queue. The pooled arrays belong to the extractor, so they
 * outlast a Run and serve the next call.
 */
#include "Tessaro/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <span>

#include "Platform/ML/MLArrayBatchProvider.hpp"
#include "Platform/Runtime/CancellationError.hpp"
#include "Tessaro/ASR/ANEMemoryUtils.hpp"
#include "Tessaro/ASR/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "Tessaro/Diarizer/Offline/Utils/ProfilingLog.hpp"
#include "Tessaro/Shared/ArrayAudioSampleSource.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {

using platform::ml::MLFeatureType;
using platform::ml::MLFeatureValue;
using platform::ml::MLModelDescription;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayConstraint;
using platform::ml::MLMultiArrayDataType;
using platform::ml::Shape;
using Clock = std::chrono::steady_clock;
using Rules = OfflineEmbeddingExtractor::ShapeRules;

namespace {

// The comparison with this level is strict, so a weight of exactly 0.001 is silent. It decides
// overlap and the first and last active frame, but not the mask sums, which also add weights below
// it.
constexpr float silentFrameLevel = 0.001f;
// Used when neither of the last two dimensions of the weights constraint is positive.
constexpr std::int64_t defaultWeightFrames = 589;
constexpr std::int64_t maxModelBatch = 32;

// The separator goes in only once there is text, so {1, 1, 160000} reads as three numbers with two
// signs between them and an empty shape gives an empty string.
std::string joined(const Shape& shape) {
  std::string text;
  for (const auto dimension : shape) text += (text.empty() ? "" : "\u00d7") + std::to_string(dimension);
  return text;
}

// The pointer borrows from the map, so the model description must stay alive while the result is
// in use. Null means that the name is absent.
const platform::ml::MLFeatureDescription* feature(const std::map<std::string, platform::ml::MLFeatureDescription>& features,
                                                   const std::string& name) {
  const auto found = features.find(name);
  return found == features.end() ? nullptr : &found->second;
}

bool isMultiArray(const platform::ml::MLFeatureDescription* description) {
  return description && description->type == MLFeatureType::multiArray;
}

// The constraint of an input that must have one.
const MLMultiArrayConstraint* constrainedInput(const MLModelDescription& description, const std::string& name) {
  const auto* input = feature(description.inputDescriptionsByName, name);
  return input && input->multiArrayConstraint ? &*input->multiArrayConstraint : nullptr;
}

// All values of a multi-array as float32, through its type and strides.
std::vector<float> allValues(const MLMultiArray& array) {
  std::vector<float> values(static_cast<std::size_t>(array.count()));
  array.readFloats(values.data());
  return values;
}

float sumOf(const std::vector<float>& values) { return std::accumulate(values.begin(), values.end(), 0.0f); }

std::string fixed(double value, int decimals) { return describeFixed(value, decimals); }

}  // namespace

// ---- shape rules -------------------------------------------------------------------------------

std::int64_t Rules::resolveElementCount(const MLMultiArrayConstraint* constraint, std::int64_t fallback) {
  if (!constraint || constraint->shape.empty()) return fallback;
  const Shape& shape = constraint->shape;
  // {1, 589} and {1, 589, 0} both give 589. {589, 0, 0} gives the fallback, since no dimension
  // before the last two is looked at.
  if (shape.back() > 0) return shape.back();
  if (shape.size() >= 2 && shape[shape.size() - 2] > 0) return shape[shape.size() - 2];
  return fallback;
}

std::int64_t Rules::dimensionHint(const MLMultiArrayConstraint* constraint) {
  if (!constraint) return 0;
  // The sources are tried in the same order as in sanitizedShape, so the rank found here belongs
  // to the shape that sanitizedShape will read.
  const auto& enumerated = constraint->shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) return static_cast<std::int64_t>(enumerated.front().size());
  if (!constraint->shape.empty()) return static_cast<std::int64_t>(constraint->shape.size());
  return static_cast<std::int64_t>(constraint->shapeConstraint.sizeRangeForDimension.size());
}

Shape Rules::defaultShape(std::int64_t dimensionHint, std::int64_t minimumCount, std::int64_t lastDimension) {
  // A hint of 0 with a minimum of 3 and a last dimension of 160000 gives {1, 1, 160000}; a hint of
  // 4 gives {1, 1, 1, 160000}.
  Shape shape(static_cast<std::size_t>(std::max({dimensionHint, minimumCount, std::int64_t{1}})), 1);
  shape.back() = std::max<std::int64_t>(lastDimension, 1);
  return shape;
}

std::int64_t Rules::fallbackValue(const Shape& fallback, std::size_t index) {
  if (fallback.empty()) return 1;
  return index < fallback.size() ? fallback[index] : fallback.back();
}

Shape Rules::sanitizedShape(const Shape& shape, const Shape& fallback) {
  Shape result = shape.empty() ? fallback : shape;
  for (std::size_t i = 0; i < result.size(); ++i) {
    // With fallback {1, 1, 160000}, a shape {0, 1, -1} becomes {1, 1, 160000}. When the shape was
    // empty, the result already is the fallback, so looking there again would return the same bad
    // value and 1 is used instead. Two empty lists give an empty shape.
    if (result[i] < 1) result[i] = shape.empty() ? 1 : std::max<std::int64_t>(1, fallbackValue(fallback, i));
  }
  return result;
}

Shape Rules::sanitizedShape(const MLMultiArrayConstraint* constraint, const Shape& fallback) {
  if (!constraint) return sanitizedShape(Shape{}, fallback);
  const auto& enumerated = constraint->shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) return sanitizedShape(enumerated.front(), fallback);
  if (!constraint->shape.empty()) return sanitizedShape(constraint->shape, fallback);
  const auto& ranges = constraint->shapeConstraint.sizeRangeForDimension;
  if (ranges.empty()) return sanitizedShape(Shape{}, fallback);
  Shape shape;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // A lower bound of 0 names no usable size, so the fallback fills that position: lower bounds 1
    // and 0 with fallback {1, 589} give {1, 589}.
    const std::int64_t lower = ranges[i].lowerBound > 0 ? ranges[i].lowerBound : fallbackValue(fallback, i);
    shape.push_back(std::max<std::int64_t>(lower, 1));
  }
  return shape;
}

// ---- construction ------------------------------------------------------------------------------

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<platform::ml::MLModel> fbankModel,
                                                     std::shared_ptr<platform::ml::MLModel> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  // Each call throws, so the code after a failed check may rely on the pointer or feature that was
  // checked.
  const auto fail = [&](const std::string& text) {
    logger_.error(text);
    throw OfflineDiarizationError::processingFailed(text);
  };
  // This comes before the descriptions are read, since both pointers are dereferenced next.
  if (!fbankModel_ || !embeddingModel_) fail("Offline embedding extraction needs the FBANK and Embedding models");
  const MLModelDescription& fbank = fbankModel_->modelDescription();
  const MLModelDescription& embedding = embeddingModel_->modelDescription();

  const auto* audio = constrainedInput(fbank, fbankInputName_);
  if (!audio) fail("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  const std::int64_t samplesPerWindow = config_.samplesPerWindow();
  // The smaller of the model's length and the configured window wins. If the model takes 160000
  // samples and the window has 80000, then 80000 are read, while the input shape below keeps the
  // model's size and writeSamples fills the rest with zeros.
  audioSampleCount_ = std::max<std::int64_t>(1, std::min(Rules::resolveElementCount(audio, samplesPerWindow), samplesPerWindow));
  // The default shape only supplies dimensions that the constraint leaves open, with the sample
  // count in last place.
  fbankInputShape_ = Rules::sanitizedShape(audio, Rules::defaultShape(Rules::dimensionHint(audio), 3, audioSampleCount_));

  if (!isMultiArray(feature(fbank.outputDescriptionsByName, fbankOutputName_))) {
    fail("FBANK model missing `fbank_features` multiarray output");
  }
  if (!isMultiArray(feature(embedding.inputDescriptionsByName, fbankFeatureName_))) {
    fail("Embedding model missing `fbank_features` multiarray input");
  }
  const auto* weights = constrainedInput(embedding, weightInputName_);
  if (!weights) fail("Embedding model missing `weights` multiarray input");
  // Masks are resampled to this length before they reach the Embedding model, whatever number of
  // frames a chunk has.
  weightFrameCount_ = std::max<std::int64_t>(1, Rules::resolveElementCount(weights, defaultWeightFrames));
  weightInputShape_ = Rules::sanitizedShape(weights, Rules::defaultShape(Rules::dimensionHint(weights), 2, weightFrameCount_));
  // Keeps the limit within 1 to 32: a configured 64 gives 32 and a configured 0 gives 1.
  modelBatchLimit_ = std::max<std::int64_t>(1, std::min<std::int64_t>(config_.embeddingBatchSize(), maxModelBatch));
  if (!feature(embedding.outputDescriptionsByName, embeddingOutputName_)) {
    fail("Embedding model missing `embedding` multiarray output");
  }
  logger_.debug("Offline embedding configured with FBANK input " + fbankInputName_ + "[" + joined(fbankInputShape_) +
                "] \u2192 " + fbankOutputName_ + "; embedding consumes " + fbankFeatureName_ + " + " + weightInputName_ +
                "[" + joined(weightInputShape_) + "] (frames=" + std::to_string(weightFrameCount_) +
                "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=" + embeddingOutputName_);
}

// ---- one extraction call -------------------------------------------------------------------------

struct OfflineEmbeddingExtractor::Run {
  // What processChunk needs about a chunk whose samples are waiting. The weights are held by value
  // because the SegmentationChunk they come from is gone after one pass of the stream loop, before
  // a batch of several chunks runs.
  struct ChunkInfo {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    FrameMatrix speakerWeights;
  };
  // The part of a TimedEmbedding known before PLDA runs. Frame numbers count from the start of the
  // chunk, with endFrame inclusive, while the times are seconds in the recording.
  struct Pending {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    std::vector<float> frameWeights;
    double startTime = 0;
    double endTime = 0;
  };

  // Run holds the extractor and the source by reference, so it must not outlive either of them. It
  // lives only inside one extractEmbeddings call.
  const OfflineEmbeddingExtractor& extractor;
  const StreamingAudioSampleSource& source;
  std::stop_token stop;
  std::int64_t pldaBatchSize = 1;
  std::int64_t fbankBatchSize = 1;
  double window = 0;
  double sampleRate = 0;
  std::int64_t samplesPerWindow = 0;
  std::int64_t totalSamples = 0;
  std::vector<float> chunkBuffer;  // only for inputs whose leading elements are not contiguous

  std::vector<TimedEmbedding> results;
  // These two lists grow and clear together: entry i of each belongs to the same chunk, and FBank
  // output i is matched to it by position.
  std::vector<std::shared_ptr<MLMultiArray>> pendingInputs;
  std::vector<ChunkInfo> pendingChunks;
  // These two lists also move in step, entry i of each describing the same speaker slot. PLDA
  // results are joined to them by index.
  std::vector<std::vector<float>> pendingEmbeddings;
  std::vector<Pending> pendingRecords;

  // Warm-up is not included in these times. The embedding time also covers preparing the weights
  // array.
  Clock::duration fbankTime{}, maskTime{}, resampleTime{}, embeddingTime{}, pldaTime{};
  // An evaluated mask ends up either valid or empty, unless an error ends the call. The fallback
  // count is separate and overlaps those two.
  std::int64_t windowsRead = 0, maskEvaluations = 0, validMasks = 0, fallbackMasks = 0, emptyMasks = 0;
  std::int64_t fbankBatches = 0, pldaBatches = 0, pldaOutputs = 0;
  double activeWeight = 0;

  Run(const OfflineEmbeddingExtractor& extractor, const StreamingAudioSampleSource& source, std::stop_token stop)
      : extractor(extractor), source(source), stop(std::move(stop)) {
    const auto& config = extractor.config_;
    // Checked first, so a window outside the permitted range fails before any buffer is sized or
    // any model is run.
    config.validateWindowSamples();
    const std::int64_t batchSize = config.embeddingBatchSize();
    // Both batch sizes come out equal to modelBatchLimit_: a configured 64 gives 32 for each, 8
    // gives 8, and 0 gives 1.
    pldaBatchSize = std::max<std::int64_t>(1, std::min(extractor.modelBatchLimit_, batchSize));
    fbankBatchSize = std::min(extractor.modelBatchLimit_, maxModelBatch);
    results.reserve(static_cast<std::size_t>(8 * pldaBatchSize));
    pendingEmbeddings.reserve(static_cast<std::size_t>(pldaBatchSize));
    pendingRecords.reserve(static_cast<std::size_t>(pldaBatchSize));
    pendingInputs.reserve(static_cast<std::size_t>(fbankBatchSize));
    pendingChunks.reserve(static_cast<std::size_t>(fbankBatchSize));
    window = config.windowDuration();
    sampleRate = static_cast<double>(config.sampleRate());
    samplesPerWindow = config.samplesPerWindow();
    totalSamples = source.sampleCount();
  }

  const AppLogger& logger() const { return extractor.logger_; }
  ANEMemoryOptimizer& pool() const { return *extractor.memoryOptimizer_; }

  // Runs both models once before the first real chunk and drops the results. A standard exception
  // ends in a debug line, because a model that really cannot run will fail again, and be reported,
  // when the real chunks reach it. The arrays are created fresh, so no pooled input is used here.
  void warmUp() {
    try {
      const auto fbank = runFbankBatch({pool().createAlignedArray(extractor.fbankInputShape_, MLMultiArrayDataType::float32)});
      if (fbank.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
      runEmbeddingModel(fbank.front(), prepareWeightsInput(std::vector<float>(static_cast<std::size_t>(extractor.weightFrameCount_))));
    } catch (const std::exception& error) {
      logger().debug(std::string("Embedding warmup skipped due to error: ") + error.what());
    }
  }

  void consume(const SegmentationChunk& chunk) {
    // Work on a chunk that has already begun is not interrupted by this check; the next chunk
    // meets it.
    if (stop.stop_requested()) throw platform::CancellationError();
    const FrameMatrix& weights = chunk.speakerWeights;
    if (weights.empty()) return;
    const auto frames = static_cast<double>(weights.size());
    // The chunk's frames are spread evenly over the window when no positive duration is given: 500
    // frames in a 10 second window are 0.02 seconds each. A NaN duration also ends up here,
    // because it is not greater than 0.
    const double frameDuration = chunk.frameDuration > 0 ? chunk.frameDuration : window / frames;
    // Without a finite offset, windows are taken to lie end to end, so chunk 3 with a 10 second
    // window starts at 30 seconds.
    const double offset =
        std::isfinite(chunk.chunkOffsetSeconds) ? chunk.chunkOffsetSeconds : static_cast<double>(chunk.chunkIndex) * window;
    // Clamped while still a double, so no offset, however large, becomes an invalid index.
    const double position = std::clamp(offset * sampleRate, 0.0, static_cast<double>(totalSamples));
    // An offset of 12.5 seconds at 16000 samples per second gives sample 200000. Rounding keeps a
    // product just below a whole number from landing one sample early. Clamping lets NaN through,
    // so it is turned into 0 before the conversion.
    const auto start = static_cast<std::int64_t>(std::isnan(position) ? 0.0 : std::round(position));
    const std::int64_t end = std::min(totalSamples, start + samplesPerWindow);
    // A chunk that starts at or beyond the end of the recording was clamped to totalSamples, so it
    // has nothing to read and leaves no embedding.
    if (end <= start) return;

    // The slot number is the queue's present length, so the array must be fetched before the push
    // below. It then differs from the arrays still waiting in this batch.
    auto input = fbankInput(pendingInputs.size());
    // Limited by what the model reads, by what is left of the recording and by the array's size.
    // With a 160000 sample window starting at 160000 in a 200000 sample recording, 40000 are
    // copied.
    const auto count = std::min({extractor.audioSampleCount_, end - start, input->count()});
    writeSamples(start, count, *input);
    ++windowsRead;
    pendingInputs.push_back(std::move(input));
    pendingChunks.push_back(ChunkInfo{chunk.chunkIndex, offset, frameDuration, weights});
    // Flushing empties the queue, so the next chunk starts again at slot 0 and overwrites that
    // array.
    if (static_cast<std::int64_t>(pendingInputs.size()) >= fbankBatchSize) flushFbankBatch();
  }

  // The FBank input for position `slot` of the pending batch. Each position has its own pooled
  // array, reused once its batch has run, so chunks allocate nothing; every chunk rewrites it
  // whole.
  std::shared_ptr<MLMultiArray> fbankInput(std::size_t slot) {
    return pool().getPooledBuffer("offline_embedding_fbank_input_" + std::to_string(slot), extractor.fbankInputShape_,
                                  MLMultiArrayDataType::float32);
  }

  // The input's first `count` elements (row-major) become the samples from `start`, the rest
  // zeros. Samples go straight into the array when those elements lie contiguously, else
  // through one window-sized buffer that follows the array's strides.
  void writeSamples(std::int64_t start, std::int64_t count, MLMultiArray& input) {
    // Padding can only come between rows, so a count that fits in the last dimension stays within
    // one row and can be written directly even when the array is not contiguous.
    if (input.isContiguous() || count <= input.shape().back()) {
      source.copySamples(input.data<float>(), start, count);
    } else {
      // The count never exceeds the window, since both audioSampleCount_ and the chunk's span are
      // capped by it. After the first use the resize changes nothing.
      chunkBuffer.resize(static_cast<std::size_t>(samplesPerWindow));
      source.copySamples(chunkBuffer.data(), start, count);
      pool().optimizedCopy(std::span<const float>(chunkBuffer).first(static_cast<std::size_t>(count)), input, 0, false);
    }
    // The pooled array still holds an earlier chunk's samples. Without this fill, a short last
    // chunk would be followed by old audio.
    pool().optimizedCopy(std::span<const float>(), input, count, true);
  }

  std::vector<std::shared_ptr<MLMultiArray>> runFbankBatch(const std::vector<std::shared_ptr<MLMultiArray>>& inputs) {
    if (inputs.empty()) return {};
    std::vector<std::shared_ptr<platform::ml::MLFeatureProvider>> providers;
    providers.reserve(inputs.size());
    for (const auto& input : inputs) {
      providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
          std::map<std::string, MLFeatureValue>{{extractor.fbankInputName_, MLFeatureValue(input)}}));
      prefetchToNeuralEngine(*input);
    }
    const auto results = extractor.fbankModel_->predictions(platform::ml::MLArrayBatchProvider(std::move(providers)));
    // Outputs are matched to chunks purely by position, so a different count would assign features
    // to the wrong chunk.
    if (results->count() != static_cast<std::int64_t>(inputs.size())) {
      throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results->count()) +
                                                      " outputs for " + std::to_string(inputs.size()) + " inputs");
    }
    std::vector<std::shared_ptr<MLMultiArray>> outputs;
    outputs.reserve(inputs.size());
    // One missing output fails the whole batch, because skipping it would shift the outputs after
    // it.
    for (std::int64_t i = 0; i < results->count(); ++i) {
      const auto value = results->features(i)->featureValue(extractor.fbankOutputName_);
      if (!value || !value->multiArrayValue()) {
        throw OfflineDiarizationError::processingFailed("FBANK model missing " + extractor.fbankOutputName_ +
                                                        " output at batch index " + std::to_string(i));
      }
      outputs.push_back(value->multiArrayValue());
    }
    return outputs;
  }

  void flushFbankBatch() {
    if (pendingInputs.empty()) return;
    const auto started = Clock::now();
    const auto outputs = runFbankBatch(pendingInputs);
    fbankTime += Clock::now() - started;
    ++fbankBatches;
    if (outputs.size() != pendingChunks.size()) {
      throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                      std::to_string(outputs.size()) + " vs " +
                                                      std::to_string(pendingChunks.size()) + ")");
    }
    // The PLDA queue may fill and flush in the middle of this loop. The chunk queue is cleared
    // only afterwards, since processChunk reads from it by reference.
    for (std::size_t i = 0; i < outputs.size(); ++i) processChunk(pendingChunks[i], outputs[i]);
    pendingInputs.clear();
    pendingChunks.clear();
  }

  // Turns the minimum segment duration into frames, rounded up: 1 second at 0.03 seconds per frame
  // is 33.3, so 34. processChunk compares this with a sum of weights, so 60 frames at weight 0.5
  // count as 30.
  std::int64_t requiredMinFrames(double frameDuration) const {
    // Written as a negation so that NaN is caught together with zero and negative durations.
    if (!(frameDuration > 0)) return 1;
    const double frames = std::ceil(extractor.config_.minSegmentDuration() / frameDuration);
    // NaN and absurd durations are bounded before the conversion.
    if (!(frames < 9.0e15)) return std::isnan(frames) ? 1 : std::int64_t{9'000'000'000'000'000};
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(frames));
  }

  // Speaker slot s's weights over the chunk's frames, through the pooled row-major and
  // transposed buffers (written through their padded strides; every element is overwritten, so
  // what a buffer held before does not matter).
  std::vector<std::vector<float>> slotMasks(const FrameMatrix& weights) {
    const auto frames = static_cast<std::int64_t>(weights.size());
    const auto speakers = static_cast<std::int64_t>(weights.columns());
    const auto f32 = MLMultiArrayDataType::float32;
    // The key holds both sizes, so a chunk with a different number of frames or slots gets an
    // array of its own shape.
    auto rowMajor = pool().getPooledBuffer(
        "offline_embedding_row_major_" + std::to_string(frames) + "_" + std::to_string(speakers), {frames, speakers}, f32);
    auto transposed = pool().getPooledBuffer(
        "offline_embedding_transposed_" + std::to_string(speakers) + "_" + std::to_string(frames), {speakers, frames}, f32);
    float* rows = rowMajor->data<float>();
    float* columns = transposed->data<float>();
    // Strides count elements, not bytes, as they are added to float pointers. They may exceed the
    // row length, so the row length must not be used to step from row to row.
    const std::int64_t rowStride = rowMajor->strides()[0];
    const std::int64_t columnStride = transposed->strides()[0];
    for (std::int64_t f = 0; f < frames; ++f) {
      const auto frame = weights[static_cast<std::size_t>(f)];
      std::copy(frame.begin(), frame.end(), rows + f * rowStride);
    }
    for (std::int64_t f = 0; f < frames; ++f) {
      // Frame 2 of slot 1 moves from rows[2 * rowStride + 1] to columns[1 * columnStride + 2],
      // which puts one slot's frames next to each other.
      for (std::int64_t s = 0; s < speakers; ++s) columns[s * columnStride + f] = rows[f * rowStride + s];
    }
    std::vector<std::vector<float>> masks(static_cast<std::size_t>(speakers));
    // Copies just the real frames and leaves row padding behind. The masks own their values, so
    // the next chunk may overwrite the pooled buffers.
    for (std::int64_t s = 0; s < speakers; ++s) masks[static_cast<std::size_t>(s)].assign(columns + s * columnStride, columns + s * columnStride + frames);
    return masks;
  }

  void processChunk(const ChunkInfo& info, const std::shared_ptr<MLMultiArray>& fbankFeatures) {
    const FrameMatrix& weights = info.speakerWeights;
    if (weights.empty() || weights.columns() == 0) return;
    const float required = static_cast<float>(requiredMinFrames(info.frameDuration));
    // Stays false throughout when overlap is not excluded, which makes the chosen mask equal to
    // the full one.
    std::vector<bool> overlap(weights.size(), false);
    if (extractor.config_.embeddingExcludeOverlap()) {
      for (std::size_t f = 0; f < weights.size(); ++f) {
        const auto frame = weights[f];
        // A frame with weights {0.6, 0.3, 0} counts as overlap; {0.9, 0.0005, 0} does not, since
        // just one slot is above the level.
        overlap[f] = std::count_if(frame.begin(), frame.end(), [](float w) { return w > silentFrameLevel; }) >= 2;
      }
    }
    const auto masks = slotMasks(weights);
    for (std::size_t s = 0; s < masks.size(); ++s) {
      ++maskEvaluations;
      auto maskStarted = Clock::now();
      const std::vector<float>& mask = masks[s];
      const float fullSum = sumOf(mask);
      // A slot without weight is skipped before any resampling or model call.
      if (fullSum <= 0) {
        maskTime += Clock::now() - maskStarted;
        ++emptyMasks;
        continue;
      }
      std::vector<float> chosen = mask;
      for (std::size_t f = 0; f < chosen.size(); ++f) {
        if (overlap[f]) chosen[f] = 0;
      }
      float chosenSum = sumOf(chosen);
      // If too little weight remains outside overlap, the full mask returns: with 50 required, 30
      // left and 80 in full, the 80 are used. The full mask is taken even when it is below the
      // requirement too, so a brief speaker is not dropped here.
      if (!(chosenSum >= required)) {
        ++fallbackMasks;
        chosen = mask;
        // The sum must follow the mask, as it later goes into the mean that is logged.
        chosenSum = fullSum;
      }
      maskTime += Clock::now() - maskStarted;
      if (chosenSum <= 0) {
        ++emptyMasks;
        continue;
      }
      const auto resampleStarted = Clock::now();
      // The resampled copy is for the model alone. The record and its times below use the chosen
      // mask at the chunk's own frame rate.
      const auto resampled = WeightInterpolation::resample(chosen, extractor.weightFrameCount_);
      const float resampledSum = sumOf(resampled);
      resampleTime += Clock::now() - resampleStarted;
      if (resampledSum <= 0) {
        ++emptyMasks;
        continue;
      }
      const auto embeddingStarted = Clock::now();
      // The same FBank features serve each slot of the chunk; only the weights change between
      // calls.
      auto embedding = runEmbeddingModel(fbankFeatures, prepareWeightsInput(resampled));
      embeddingTime += Clock::now() - embeddingStarted;

      const auto active = [](float w) { return w > silentFrameLevel; };
      const auto first = std::find_if(chosen.begin(), chosen.end(), active);
      // Weights can add up to more than 0 with no single frame above the level. The span is then
      // frame 0 alone.
      const std::int64_t startFrame = first == chosen.end() ? 0 : first - chosen.begin();
      const auto last = std::find_if(chosen.rbegin(), chosen.rend(), active);
      // The reverse search gives an inclusive index: for {0, 0.2, 0.0005, 0.4, 0} the active span
      // runs from 1 to 3, with the quiet frame between them included.
      const std::int64_t endFrame = last == chosen.rend() ? startFrame : chosen.rend() - last - 1;
      ++validMasks;
      activeWeight += chosenSum;
      pendingEmbeddings.push_back(std::move(embedding));
      // The end time uses endFrame + 1 because that frame still belongs to the segment. With
      // offset 30, frames of 0.02 seconds and span 10 to 59, the times are 30.2 and 31.2. The
      // chosen mask is moved away here, so the searches above must be finished.
      pendingRecords.push_back(Pending{info.chunkIndex, static_cast<std::int64_t>(s), startFrame, endFrame, std::move(chosen),
                                       info.chunkOffsetSeconds + static_cast<double>(startFrame) * info.frameDuration,
                                       info.chunkOffsetSeconds + static_cast<double>(endFrame + 1) * info.frameDuration});
      if (static_cast<std::int64_t>(pendingEmbeddings.size()) >= pldaBatchSize) flushPending();
    }
  }

  std::shared_ptr<MLMultiArray> prepareWeightsInput(const std::vector<float>& weights) {
    auto input = pool().createAlignedArray(extractor.weightInputShape_, MLMultiArrayDataType::float32);
    // Bounded by the array, the model's frame count and the weights given, so neither side of the
    // copy is overrun.
    const auto count = std::min({input->count(), extractor.weightFrameCount_, static_cast<std::int64_t>(weights.size())});
    pool().optimizedCopy(std::span<const float>(weights).first(static_cast<std::size_t>(count)), *input, 0, false);
    return input;
  }

  std::vector<float> runEmbeddingModel(const std::shared_ptr<MLMultiArray>& fbankFeatures,
                                       const std::shared_ptr<MLMultiArray>& weights) {
    // The provider is given the arrays themselves by shared pointer, so they must not be changed
    // until the prediction returns.
    const ZeroCopyDiarizerFeatureProvider input({{extractor.fbankFeatureName_, MLFeatureValue(fbankFeatures)},
                                                 {extractor.weightInputName_, MLFeatureValue(weights)}});
    prefetchToNeuralEngine(*fbankFeatures);
    prefetchToNeuralEngine(*weights);
    const auto outputs = extractor.embeddingModel_->prediction(input);
    const auto value = outputs->featureValue(extractor.embeddingOutputName_);
    if (!value || !value->multiArrayValue()) {
      throw OfflineDiarizationError::processingFailed("Embedding model missing " + extractor.embeddingOutputName_ + " output");
    }
    // Read through the output's own type (a half-precision embedding is widened) and strides.
    return allValues(*value->multiArrayValue());
  }

  void flushPending() {
    if (pendingEmbeddings.empty()) return;
    const auto started = Clock::now();
    // The embeddings are passed without being moved, because each one is also returned beside its
    // rho vector.
    auto rhos = extractor.pldaTransform_.transform(pendingEmbeddings, stop);
    pldaTime += Clock::now() - started;
    pldaOutputs += static_cast<std::int64_t>(rhos.size());
    ++pldaBatches;
    // This must come before the loop, which indexes both lists by record and moves values out of
    // them.
    if (rhos.size() != pendingRecords.size()) {
      throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                      std::to_string(pendingRecords.size()) + ", got " +
                                                      std::to_string(rhos.size()) + ")");
    }
    for (std::size_t i = 0; i < pendingRecords.size(); ++i) {
      Pending& record = pendingRecords[i];
      results.push_back(TimedEmbedding{record.chunkIndex, record.speakerIndex, record.startFrame, record.endFrame,
                                       std::move(record.frameWeights), record.startTime, record.endTime,
                                       std::move(pendingEmbeddings[i]), std::move(rhos[i])});
    }
    // The entries were moved from and are worthless now. Clearing both lists together keeps them
    // in step for the next batch.
    pendingEmbeddings.clear();
    pendingRecords.clear();
  }

  void logStatistics() const {
    // Also keeps the division below from having a zero divisor.
    if (validMasks < 1) {
      logger().debug("Embedding extractor produced no valid speaker masks");
    } else {
      // The mean is of summed weights, not of counted frames: two masks with sums 50 and 30 give
      // 40.00.
      logger().debug("Embedding masks generated: " + std::to_string(results.size()) + " (meanActiveFrames=" +
                     fixed(activeWeight / static_cast<double>(validMasks), 2) + ", fallbackMasks=" +
                     std::to_string(fallbackMasks) + ", emptyMasks=" + std::to_string(emptyMasks) + ")");
    }
    if (windowsRead <= 0 && maskEvaluations <= 0 && pldaOutputs <= 0) return;
    const auto total = [](Clock::duration d) { return fixed(ProfilingLog::milliseconds(d), 2); };
    const auto per = [](Clock::duration d, std::int64_t n) {
      // A count of zero prints as 0.000 instead of dividing by it.
      return fixed(n == 0 ? 0.0 : ProfilingLog::milliseconds(d) / static_cast<double>(n), 3);
    };
    const std::string line =
        "Embedding timings: fbankTotal=" + total(fbankTime) + "ms (perWindow=" + per(fbankTime, windowsRead) +
        "ms), maskPrepTotal=" + total(maskTime) + "ms (perEval=" + per(maskTime, maskEvaluations) +
        "ms), resampleTotal=" + total(resampleTime) + "ms (perValid=" + per(resampleTime, validMasks) +
        "ms), embeddingTotal=" + total(embeddingTime) + "ms (perValid=" + per(embeddingTime, validMasks) +
        "ms), pldaTotal=" + total(pldaTime) + "ms (perValid=" + per(pldaTime, validMasks) + "ms), batches(fbank=" +
        std::to_string(fbankBatches) + ", plda=" + std::to_string(pldaBatches) + ")";
    logger().debug(line);
    ProfilingLog::emit(line, profilingLogger());
  }

  static const AppLogger& profilingLogger() {
    // Built on first use and then shared by later calls; the language makes that first
    // construction thread-safe.
    static const AppLogger instance{"OfflineEmbedding"};
    return instance;
  }
};

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const StreamingAudioSampleSource& audioSource,
                                                                         platform::AsyncStream<SegmentationChunk>& stream,
                                                                         std::stop_token stop) const {
  Run run(*this, audioSource, stop);
  run.warmUp();
  while (auto chunk = stream.next(stop)) run.consume(*chunk);
  // A stop request may be what ended the loop, so without this check a cut-off stream would be
  // returned as a complete result.
  if (stop.stop_requested()) throw platform::CancellationError();
  run.flushFbankBatch();
  run.flushPending();
  run.logStatistics();
  // The move is needed because results is a member of a local object, which a plain return would
  // copy.
  return std::move(run.results);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const StreamingAudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
  // The stream is filled and finished before anything reads from it, so producing and consuming
  // happen in turn on the calling thread.
  platform::AsyncStream<SegmentationChunk> stream;
  const double window = config_.windowDuration();
  for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
    const auto index = static_cast<std::size_t>(i);
    // The index is not renumbered after a skip, so chunkIndex in the results still points into the
    // segmentation.
    if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) continue;
    // A missing offset is replaced by the chunk's index times the window, and missing log
    // probabilities by an empty matrix, which Run does not read.
    stream.yield(SegmentationChunk{
        i, index < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[index] : static_cast<double>(i) * window,
        segmentation.frameDuration,
        index < segmentation.logProbs.size() ? segmentation.logProbs[index] : FrameMatrix{},
        segmentation.speakerWeights[index]});
  }
  stream.finish();
  return extractEmbeddings(audioSource, stream, stop);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
  // The temporary source lives until the full expression ends, which covers the whole extraction
  // that refers to it.
  return extractEmbeddings(ArrayAudioSampleSource(audio), segmentation, stop);
}

}  // namespace tessaro
