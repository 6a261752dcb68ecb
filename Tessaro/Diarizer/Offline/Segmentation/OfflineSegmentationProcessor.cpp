/*
 * Cuts a recording into windows at a fixed step, runs a segmentation model on batches of them and
 * turns the class scores of each frame into log-probabilities and per-slot weights. process drives
 * it all: it fills a pooled input array, predicts, locates and checks the output, then calls
 * processFrame frame by frame. Each finished window is stored in the result before the optional
 * handler sees it. The class-to-slot table from powerset is inverted once per run and used for
 * every frame. Statistics gathers figures along the way and is logged once at the end.
 */
#include "Tessaro/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "Platform/Runtime/CancellationError.hpp"
#include "Tessaro/ASR/ANEMemoryUtils.hpp"
#include "Tessaro/ASR/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Utils/ProfilingLog.hpp"
#include "Tessaro/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {

using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t classes = OfflineSegmentationProcessor::powersetClasses;
constexpr std::size_t slots = OfflineSegmentationProcessor::speakerSlots;
// For each slot, the classes whose entry in the membership matrix is 1, in class order.
using Membership = std::array<std::vector<std::size_t>, slots>;

// Inverts the class table so that processFrame can sum by slot: slot 0 gets classes 1, 4, 5 and 7,
// slot 1 gets 2, 4, 6 and 7, and slot 2 gets 3, 5, 6 and 7.
Membership membershipMatrix() {
  Membership matrix{};
  const auto& table = OfflineSegmentationProcessor::powerset();
  for (std::size_t c = 0; c < classes; ++c) {
    for (const int slot : table[c]) matrix[static_cast<std::size_t>(slot)].push_back(c);
  }
  return matrix;
}

void throwIfCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw platform::CancellationError();
}

// What the log lines report about a run; no result depends on it.
struct Statistics {
  // The counts are cumulative: a winning probability of 0.96 is counted under 0.5, 0.7, 0.8, 0.9
  // and 0.95.
  static constexpr std::array<float, 9> thresholds = {0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

  std::array<float, classes> classProbabilitySums{};
  std::array<std::int64_t, classes> classWins{};
  std::int64_t speechFrames = 0;
  std::int64_t speakerFrames = 0;
  double winningSum = 0;
  // The minimum starts at the top of the probability range and the maximum at the bottom, so the
  // first speaker frame can replace both. They are logged only once such a frame exists.
  float winningMin = 1.0f;
  float winningMax = 0.0f;
  double emptyClassSum = 0;
  std::array<std::int64_t, thresholds.size()> thresholdCounts{};
  Clock::duration preparation{};
  Clock::duration prediction{};
  std::int64_t windows = 0;

  // `p` holds the frame's normalised probabilities and needs at least one entry, since p[0] is
  // read for every frame. `winner` must be an index into `p`.
  void addFrame(std::span<const float> p, std::size_t winner, float onset) {
    for (std::size_t c = 0; c < std::min(p.size(), classes); ++c) classProbabilitySums[c] += p[c];
    if (winner < classes) ++classWins[winner];
    // A winner beyond the table adds to no win count, but is treated as the last table class in
    // the probability figures.
    const std::size_t w = std::min(winner, classes - 1);
    const float winning = p[w];
    // Class 0 is the empty set of speakers, so these figures cover frames won by at least one
    // speaker.
    if (w != 0) {
      ++speakerFrames;
      winningSum += winning;
      winningMin = std::min(winningMin, winning);
      winningMax = std::max(winningMax, winning);
      emptyClassSum += p[0];
      for (std::size_t t = 0; t < thresholds.size(); ++t) thresholdCounts[t] += winning >= thresholds[t];
    }
    // This test looks at the probability of silence, not at the winner. With p[0] at 0.6 and an
    // onset of 0.3, class 0 may win and the frame still counts as speech, so speechFrames and
    // speakerFrames can differ.
    const float speech = std::clamp(1.0f - p[0], 0.0f, 1.0f);
    speechFrames += speech >= onset;
  }

  // Each group of lines is guarded by the count it divides by, so a run that gathered nothing for
  // a group skips it instead of dividing by zero.
  void log(const AppLogger& logger, std::int64_t chunkFrames, double frameDuration) const {
    std::int64_t total = 0;
    for (const auto wins : classWins) total += wins;
    const auto fixed = [](double value, int decimals) { return describeFixed(value, decimals); };
    if (total >= 1) {
      const auto speech = total - classWins[0];
      logger.debug("Segmentation histogram: speechFrames=" + std::to_string(speech) + " totalFrames=" +
                   std::to_string(total) + " speechRatio=" + fixed(double(speech) / double(total), 3) +
                   " avgNonSpeechProb=" + fixed(double(classProbabilitySums[0]) / double(total), 3));
    }
    if (chunkFrames >= 1) {
      logger.debug("Segmentation mask speech frames = " + std::to_string(speechFrames) + " / " +
                   std::to_string(chunkFrames) + " (ratio=" + fixed(double(speechFrames) / double(chunkFrames), 3) +
                   ", speechSeconds\u2248" + fixed(double(speechFrames) * frameDuration, 1) + "s)");
    }
    if (speakerFrames >= 1) {
      const double n = double(speakerFrames);
      logger.debug("Winning speaker probability stats: count=" + std::to_string(speakerFrames) +
                   ", avg=" + fixed(winningSum / n, 3) + ", min=" + fixed(winningMin, 3) + ", max=" + fixed(winningMax, 3));
      std::string distribution = "Winning probability distribution ";
      for (std::size_t t = 0; t < thresholds.size(); ++t) {
        if (t > 0) distribution += ", ";
        distribution += "\u2265" + fixed(thresholds[t], 3) + ":" + std::to_string(thresholdCounts[t]);
      }
      logger.debug(distribution);
      logger.debug("Empty-class probability on speech frames: avg=" + fixed(emptyClassSum / n, 3));
    }
    if (windows >= 1) {
      const double prepareMs = ProfilingLog::milliseconds(preparation);
      const double predictMs = ProfilingLog::milliseconds(prediction);
      const std::string line = "Segmentation timings: windows=" + std::to_string(windows) + " prepareTotal=" +
                               fixed(prepareMs, 2) + "ms (perWindow=" + fixed(prepareMs / double(windows), 4) +
                               "ms) predictionTotal=" + fixed(predictMs, 2) + "ms (perWindow=" +
                               fixed(predictMs / double(windows), 4) + "ms)";
      logger.debug(line);
      ProfilingLog::emit(line, logger);
    }
  }
};

std::string quotedNames(const std::set<std::string>& names) {
  std::string text = "[";
  for (const auto& name : names) {
    // A length of 1 means only the bracket is there, so the first name gets no comma.
    if (text.size() > 1) text += ", ";
    text += "\"" + name + "\"";
  }
  return text + "]";
}

// "segments", else "log_probs", else the first multi-array output.
std::shared_ptr<MLMultiArray> segmentationOutput(const MLFeatureProvider& outputs) {
  for (const char* name : {"segments", "log_probs"}) {
    // An output that exists under this name but is no multi-array is passed over, and the search
    // goes on.
    if (auto value = outputs.featureValue(name); value && value->multiArrayValue()) return value->multiArrayValue();
  }
  // The names form a sorted set, so the fallback takes the first multi-array in name order, not in
  // the order the model declares its outputs.
  const auto names = outputs.featureNames();
  for (const auto& name : names) {
    if (auto value = outputs.featureValue(name); value && value->multiArrayValue()) return value->multiArrayValue();
  }
  throw OfflineDiarizationError::processingFailed("Segmentation model missing expected multiarray output. Available: " +
                                                  quotedNames(names));
}

struct OutputGeometry {
  std::int64_t rows = 0;  // B'
  std::int64_t frames = 0;
  std::int64_t classes = 0;
};

// [B', F, C] with at least one row per window sent, or [F, C] for a single window. Fewer rows
// than windows would silently drop windows, so they are refused like any other shape.
OutputGeometry outputGeometry(const MLMultiArray& output, std::int64_t windows) {
  const auto& shape = output.shape();
  OutputGeometry geometry;
  // Any other number of dimensions leaves the geometry at zeros, which the check below refuses
  // because at least one window was sent.
  if (shape.size() == 3) geometry = {shape[0], shape[1], shape[2]};
  // Without a batch dimension the output can stand for one window only. With rows set to 1, a
  // larger batch fails the check below.
  if (shape.size() == 2) geometry = {1, shape[0], shape[1]};
  if (geometry.rows < windows || geometry.frames < 1 || geometry.classes < 1) {
    throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + platform::ml::describe(shape));
  }
  return geometry;
}

// One frame's scores to log-probabilities, probabilities and slot weights.
struct FrameResult {
  std::size_t winner = 0;
};

// `logProbs` and `probabilities` must hold at least as many entries as `scores`. `probabilities`
// is scratch space during the call and holds the normalised values on return.
FrameResult processFrame(std::span<const float> scores, std::span<float> logProbs, std::span<float> probabilities,
                         const Membership& membership, std::span<float, slots> weights) {
  FrameResult result;
  // The comparison is strict, so a tie goes to the lower class number. If no score exceeds the
  // lowest finite float, the winner stays class 0.
  float best = std::numeric_limits<float>::lowest();
  for (std::size_t c = 0; c < scores.size(); ++c) {
    if (scores[c] > best) {
      best = scores[c];
      result.winner = c;
    }
  }
  // exp(x - max) / sum is exp(x - logSumExp(x)) without a second exponential per class; a
  // confident frame's sum is exactly 1 and needs no division.
  const float normaliser = VDSPOperations::logSumExp(scores, probabilities);
  // The logSumExp call has to come first, as it leaves exp(x - max) in `probabilities`. Scores 2
  // and 0 become 1 and 0.135, total 1.135, and end as 0.881 and 0.119.
  float total = 0;
  for (const float shifted : probabilities.first(scores.size())) total += shifted;
  // With scores 2 and 0 the normaliser is about 2.127, so the log-probabilities are about -0.127
  // and -2.127.
  for (std::size_t c = 0; c < scores.size(); ++c) logProbs[c] = scores[c] - normaliser;
  if (total != 1.0f) {
    for (float& probability : probabilities.first(scores.size())) probability /= total;
  }
  // The membership matrix times the first eight probabilities: each slot sums the classes
  // that contain it (classes beyond the table take no part; missing ones count as 0).
  for (std::size_t s = 0; s < slots; ++s) {
    // With 0.5 on class 1 and 0.3 on class 4, which is slots 0 and 1 together, slot 0 gets 0.8 and
    // slot 1 gets 0.3. Slot weights therefore need not add up to 1.
    float weight = 0;
    for (const auto c : membership[s]) {
      if (c < scores.size()) weight += probabilities[c];
    }
    // Rounding can carry the sum slightly past 1, so it is held to the range 0 to 1.
    weights[s] = weight <= 0 ? 0.0f : weight > 1 ? 1.0f : weight;
  }
  return result;
}

}  // namespace

OfflineSegmentationProcessor::OfflineSegmentationProcessor() : memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

const std::array<std::vector<int>, OfflineSegmentationProcessor::powersetClasses>& OfflineSegmentationProcessor::powerset() {
  // The position in this table is the model's class number, and membershipMatrix derives the slot
  // sums from it. Reordering the entries would credit probabilities to the wrong slots.
  static const std::array<std::vector<int>, powersetClasses> table = {
      std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  return table;
}

SegmentationOutput OfflineSegmentationProcessor::process(const StreamingAudioSampleSource& audioSource,
                                                         const platform::ml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler, std::stop_token stop) const {
  const std::int64_t total = audioSource.sampleCount();
  if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
  // The window size is validated before it sets buffer shapes and fill lengths.
  config.validateWindowSamples();
  const std::int64_t windowSamples = config.samplesPerWindow();
  const std::int64_t stepSamples = config.samplesPerStep();
  const double sampleRate = static_cast<double>(config.sampleRate());
  const float onset = config.speechOnsetThreshold();
  const Membership membership = membershipMatrix();
  logger_.debug("Offline segmentation: chunkSize=" + std::to_string(windowSamples) + ", stepSize=" +
                std::to_string(stepSamples) + ", totalSamples=" + std::to_string(total));

  const auto f32 = MLMultiArrayDataType::float32;
  // Warm-up and real batches share this path, so both use the input name "audio" and the same
  // prefetch before the prediction.
  const auto predict = [&](const std::shared_ptr<MLMultiArray>& audio) {
    const ZeroCopyDiarizerFeatureProvider input({{"audio", MLFeatureValue(audio)}});
    prefetchToNeuralEngine(*audio);
    return segmentationModel.prediction(input);
  };
  try {
    // The warm-up sends one window of zeros from a buffer under its own key, apart from the audio
    // buffers. Its result is dropped, and an error is only logged, since a model that keeps
    // failing will throw to the caller in the first batch.
    auto warmup = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(windowSamples),
                                                    {1, 1, windowSamples}, f32);
    std::fill_n(warmup->data<float>(), windowSamples, 0.0f);
    predict(warmup);
  } catch (const std::exception& error) {
    logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
  }

  SegmentationOutput output;
  output.numSpeakers = static_cast<std::int64_t>(slots);
  Statistics statistics;
  // An empty handler counts as one that has already answered stop, so a single flag decides about
  // every call below.
  bool receiverActive = static_cast<bool>(chunkHandler);
  std::vector<float> scores;
  std::vector<float> probabilities;
  // This is total / step rounded up, so every window starts inside the recording. 400000 samples
  // at a step of 16000 give 25 windows, the last starting at 384000. Without the -1 a 26th would
  // start at 400000 and hold no audio.
  const std::int64_t windowCount = (total - 1) / stepSamples + 1;

  for (std::int64_t first = 0; first < windowCount; first += maxWindowsPerBatch) {
    throwIfCancelled(stop);
    // The last batch takes what is left: 70 windows run as 32, 32 and 6.
    const std::int64_t batch = std::min(maxWindowsPerBatch, windowCount - first);
    // The key carries the batch size because the array's shape depends on it. A run needs at most
    // two of these buffers, one for full batches and one for a shorter last batch.
    auto audio = memoryOptimizer_->getPooledBuffer(
        "offline_segmentation_audio_" + std::to_string(batch) + "_" + std::to_string(windowSamples),
        {batch, 1, windowSamples}, f32);

    // Each row is read straight from the source (a mapped file holds every window's samples
    // already) and zero-padded past the end of the recording; padding between rows stays zero.
    const auto prepareStart = Clock::now();
    for (std::int64_t row = 0; row < batch; ++row) {
      const std::int64_t start = (first + row) * stepSamples;
      // The row address comes from the array's stride, as rows may lie further apart than
      // windowSamples.
      float* destination = audio->data<float>() + row * audio->strides()[0];
      // At least 1, because each window starts before `total`. With 400000 samples and a window of
      // 160000, the one starting at 384000 copies 16000 samples and pads 144000.
      const std::int64_t available = std::min(windowSamples, total - start);
      audioSource.copySamples(destination, start, available);
      // The buffer is reused between batches, so without this fill a short window could end in
      // samples from an earlier one.
      std::fill(destination + available, destination + windowSamples, 0.0f);
    }
    statistics.preparation += Clock::now() - prepareStart;
    statistics.windows += batch;

    // Checked again because filling the batch takes time and the prediction cannot be interrupted
    // once begun.
    throwIfCancelled(stop);
    const auto predictStart = Clock::now();
    const auto outputs = predict(audio);
    statistics.prediction += Clock::now() - predictStart;

    const auto result = segmentationOutput(*outputs);
    const OutputGeometry geometry = outputGeometry(*result, batch);
    // Surplus classes are reported but do not stop the run. They share in the normalisation and
    // appear in logProbs, while no slot weight includes them.
    if (geometry.classes > static_cast<std::int64_t>(classes)) {
      logger_.error("Segmentation model returned " + std::to_string(geometry.classes) + " classes but only " +
                    std::to_string(classes) + " powerset entries available");
    }
    // Frames are taken to divide the window evenly, so 500 frames over 10 s last 0.02 s each.
    output.frameDuration = config.windowDuration() / static_cast<double>(geometry.frames);
    output.numFrames = geometry.frames;
    // Sized for the whole output, surplus rows included, because readFloats is given no length.
    scores.resize(static_cast<std::size_t>(result->count()));
    result->readFloats(scores.data());
    const auto classCount = static_cast<std::size_t>(geometry.classes);
    // Holds one frame at a time and is overwritten by the next, so addFrame has to read it
    // straight after processFrame.
    probabilities.resize(classCount);

    // Runs over the windows sent, so any further rows in the model's output are ignored.
    for (std::int64_t row = 0; row < batch; ++row) {
      // The same formula placed the audio above, which keeps each offset tied to the samples the
      // model was given.
      const std::int64_t start = (first + row) * stepSamples;
      const double offset = static_cast<double>(start) / sampleRate;
      output.chunkOffsets.push_back(offset);
      FrameMatrix logProbs(static_cast<std::size_t>(geometry.frames), classCount);
      FrameMatrix weights(static_cast<std::size_t>(geometry.frames), slots);
      for (std::int64_t frame = 0; frame < geometry.frames; ++frame) {
        // The scores lie packed by window, frame and class. With 500 frames and 8 classes, frame 2
        // of row 1 starts at (500 + 2) x 8 = 4016.
        const auto at = static_cast<std::size_t>((row * geometry.frames + frame) * geometry.classes);
        const auto f = static_cast<std::size_t>(frame);
        const auto frameResult = processFrame(std::span<const float>(scores).subspan(at, classCount), logProbs[f],
                                              probabilities, membership, weights[f].first<slots>());
        statistics.addFrame(probabilities, frameResult.winner, onset);
      }
      output.logProbs.push_back(std::move(logProbs));
      output.speakerWeights.push_back(std::move(weights));
      // The index is the count before the increment, which is the chunk's position in the result
      // lists. Both matrices are pushed first because the chunk is built from the lists' last
      // entries.
      const auto chunkIndex = output.numChunks++;
      if (receiverActive) {
        const SegmentationChunk chunk{chunkIndex, offset, output.frameDuration, output.logProbs.back(),
                                      output.speakerWeights.back()};
        // An answer other than continue_ ends the calls for good, while the loop goes on filling
        // the output.
        receiverActive = chunkHandler(chunk) == SegmentationChunkContinuation::continue_;
      }
      if (chunkIndex == 0) {
        // A frame is counted in every slot that reaches the onset, so overlapping speech raises
        // several of these counts.
        std::array<std::int64_t, slots> active{};
        for (const auto& frameWeights : output.speakerWeights.back()) {
          for (std::size_t s = 0; s < slots; ++s) active[s] += frameWeights[s] >= onset;
        }
        logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(active[0]) + ", " + std::to_string(active[1]) +
                      ", " + std::to_string(active[2]) + "]");
      }
    }
  }
  statistics.log(logger_, output.numChunks * output.numFrames, output.frameDuration);
  return output;
}

}  // namespace tessaro
