/*
 * Runs the offline diarization pipeline, from audio samples to speaker segments, a speaker
 * database and timings. Segmentation and embedding extraction run on two threads joined by a
 * stream of chunks; clustering, assignment and reconstruction then follow on the calling thread.
 * The overloads for a sample vector and for a file wrap their input as a sample source and end in
 * the same process(). The models live in models_, set through initialize() or loaded by the first
 * run that finds none. A run validates config_ first, but a direct prepareModels() call does not,
 * so the prewarm steps check the window themselves.
 */
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <thread>

#include "Platform/Runtime/AsyncStream.hpp"
#include "Tessaro/ASR/ANEMemoryOptimizer.hpp"
#include "Tessaro/ASR/ANEMemoryUtils.hpp"
#include "Tessaro/ASR/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Tessaro/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Tessaro/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Tessaro/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Tessaro/Diarizer/Offline/Utils/OfflineReconstruction.hpp"
#include "Tessaro/Shared/ArrayAudioSampleSource.hpp"
#include "Tessaro/Shared/ElapsedTime.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"
#include "Tessaro/Shared/StreamingAudioSourceFactory.hpp"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

constexpr const char* repositoryFolder = "speaker-diarization-coreml";

using Clock = std::chrono::steady_clock;


// Copies the rows at `indices`, in that order; every index must be within `rows`. Using one index
// list on two parallel lists keeps the results parallel.
template <typename Row>
std::vector<Row> pick(const std::vector<Row>& rows, const std::vector<std::size_t>& indices) {
  std::vector<Row> picked;
  picked.reserve(indices.size());
  for (const std::size_t index : indices) picked.push_back(rows[index]);
  return picked;
}

}  // namespace

// What the two stage threads hand back. The segmentation thread writes the first two fields and
// the embedding thread the last two, so they need no lock, provided nobody reads them before both
// threads are joined.
struct OfflineDiarizerManager::StageResults {
  SegmentationOutput segmentation;
  double segmentationSeconds = 0;
  std::vector<TimedEmbedding> embeddings;
  double embeddingSeconds = 0;
};

// Once models are held, process() uses them as they are, and prepareModels() without
// forceRedownload returns at once.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  models_ = std::move(models);
  logger_.info("Offline diarizer models initialized");
}

// Makes up to two load attempts. When the first one fails, the cached repository folder is deleted
// before the second, so that damaged files are not simply read again. A failure of the second
// attempt reaches the caller.
void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<platform::ml::MLModelConfiguration>& configuration,
                                           bool forceRedownload) {
  // With models already held, a different directory or configuration has no effect unless
  // forceRedownload is set.
  if (!forceRedownload && models_) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  const fs::path base = (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
  if (forceRedownload) {
    // A failed purge is only logged, and the load still goes ahead with whatever is on disk.
    try {
      purgeDiarizerRepo(base);
    } catch (const std::exception& error) {
      logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
    }
  }

  try {
    // load() has to return before initialize() runs, so a failed load leaves any earlier models in
    // place.
    initialize(OfflineDiarizerModels::load(base, configuration));
    prewarmModelsIfNeeded(*models_);
    logger_.info("Offline diarizer models loaded from " + base.string());
    return;
  } catch (const std::exception& error) {
    logger_.error(std::string("Initial offline diarizer model load failed: ") + error.what());
  }

  logger_.info("Attempting fallback download and compilation");
  try {
    purgeDiarizerRepo(base);
  } catch (const std::exception& error) {
    logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + error.what());
  }
  // Declared outside the try so that the block covers the load alone, and only a load failure is
  // logged as one.
  std::optional<OfflineDiarizerModels> loaded;
  try {
    loaded = OfflineDiarizerModels::load(base, configuration);
  } catch (const std::exception& error) {
    logger_.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
    throw;
  }
  initialize(std::move(*loaded));
  prewarmModelsIfNeeded(*models_);
  logger_.info("Fallback download + compile completed in " + describeFixed(models_->compilationDuration, 2) + "s at " +
               base.string());
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& baseDirectory) const {
  const fs::path repository = baseDirectory / repositoryFolder;
  // symlink_status looks at the link itself, so a link whose target is gone is still found;
  // remove_all then deletes the link, not what it points to. File system errors are thrown, and
  // prepareModels() logs them.
  if (fs::exists(fs::symlink_status(repository))) fs::remove_all(repository);
}

// Runs the models once on dummy input so that the first real prediction does not bear their setup
// cost. Each step has its own catch: a failed segmentation prewarm is logged at debug level and
// the embedding stack still gets its turn.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  const auto prewarm = [&](const char* done, const char* skipped, const auto& step) {
    const auto start = Clock::now();
    try {
      step();
      logger_.debug(std::string(done) + describeFixed(secondsSince(start), 3) + "s");
    } catch (const std::exception& error) {
      logger_.debug(std::string(skipped) + error.what());
    }
  };
  prewarm("Segmentation model prewarmed in ", "Segmentation prewarm skipped: ",
          [&] { prewarmSegmentationModel(*models.segmentationModel); });
  prewarm("Embedding stack prewarmed in ", "Embedding prewarm skipped: ", [&] { prewarmEmbeddingStack(models); });
}

void OfflineDiarizerManager::prewarmSegmentationModel(const platform::ml::MLModel& model) const {
  // A window that cannot be turned into 1 to 2147483647 samples cannot be prewarmed either.
  config_.validateWindowSamples();
  ANEMemoryOptimizer pool;
  // One window of audio, shaped {1, 1, 160000} with the presets. The prediction is made for its
  // side effect and its result is dropped.
  const auto audio = pool.createAlignedArray({1, 1, config_.samplesPerWindow()}, platform::ml::MLMultiArrayDataType::float32);
  const ZeroCopyDiarizerFeatureProvider input({{"audio", platform::ml::MLFeatureValue(audio)}});
  prefetchToNeuralEngine(*audio);
  model.prediction(input);
}

// Sends one window of silence through the same extractor class a real run uses, with a made-up
// segmentation of one chunk, one frame and one speaker of weight 1. The embeddings are discarded.
void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
  config_.validateWindowSamples();
  const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                            PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
  SegmentationOutput segmentation;
  segmentation.logProbs = {FrameMatrix{{0.0f}}};
  segmentation.speakerWeights = {FrameMatrix{{1.0f}}};
  segmentation.numChunks = 1;
  segmentation.numFrames = 1;
  segmentation.numSpeakers = 1;
  segmentation.chunkOffsets = {0.0};
  // The single frame spans the whole window. The window check limits samples, not seconds: 0.0005
  // s at 16000 Hz is 8 samples and passes, and the floor makes that frame 0.001 s long.
  segmentation.frameDuration = std::max(config_.windowDuration(), 0.001);
  extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(config_.samplesPerWindow()), 0.0f),
                              segmentation);
}

// Nothing is resampled here, so the samples must already be at the configured rate. Loading time
// is reported as 0.
DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio) {
  return process(ArrayAudioSampleSource(std::move(audio)), 0.0);
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& file) {
  // The decoder takes the rate as an int, and validate() alone would allow more: 3000000000 Hz
  // with a 0.1 s window is 300000000 samples, which passes. Checked before the cast below can
  // change the value.
  if (config_.segmentation.sampleRate > INT_MAX) {
    throw OfflineDiarizationError::invalidConfiguration("sampleRate must be at most 2147483647 to decode a file");
  }
  const StreamingAudioSourceFactory factory;
  auto loaded = factory.makeDiskBackedSource(file, static_cast<int>(config_.segmentation.sampleRate));
  // cleanup() must run on success and on failure, but not before process() is done: the stage
  // threads read from the source, and they have ended by then.
  try {
    DiarizationResult result = process(loaded.source, loaded.loadDuration);
    loaded.source.cleanup();
    return result;
  } catch (...) {
    loaded.source.cleanup();
    throw;
  }
}

// Segmentation produces chunks on one thread while extraction consumes them on another. The
// producer ends the stream (normally or with its error), so the consumer never waits forever;
// the consumer ends it from its side when it stops, so a producer still running is told to
// deliver no more (it still segments to the end). Both threads have ended when this returns.
OfflineDiarizerManager::StageResults OfflineDiarizerManager::runStages(const StreamingAudioSampleSource& audioSource,
                                                                      const OfflineDiarizerModels& models) const {
  // The stream, results and error slots are declared outside the threads' block because both
  // lambdas capture them by reference; they must outlive the joins, also when starting the second
  // thread throws.
  platform::AsyncStream<SegmentationChunk> stream;
  StageResults results;
  // An exception that left a thread function would end the program, so each thread stores its own
  // here for the calling thread to rethrow after the joins.
  std::exception_ptr segmentationError;
  std::exception_ptr embeddingError;
  {
    std::jthread segmentation([&](std::stop_token stop) {
      try {
        const auto start = Clock::now();
        const OfflineSegmentationProcessor processor;
        results.segmentation = processor.process(
            audioSource, *models.segmentationModel, config_,
            [&](const SegmentationChunk& chunk) {
              // yield() returns false once the consumer has cancelled the stream, and the
              // processor is then told to stop delivering.
              return stream.yield(chunk) ? SegmentationChunkContinuation::continue_ : SegmentationChunkContinuation::stop;
            },
            stop);
        results.segmentationSeconds = secondsSince(start);
        stream.finish();
        // Without this return the thread would run on into fail() with a null error after a normal
        // finish.
        return;
      } catch (...) {
        segmentationError = std::current_exception();
      }
      // Handed to the embedding stage once this catch has ended: that thread may rethrow it,
      // which must not overlap this thread's handling of it.
      stream.fail(segmentationError);
    });
    std::jthread embedding([&](std::stop_token stop) {
      try {
        const auto start = Clock::now();
        const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                  PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
        // Reads audioSource while the segmentation thread is reading it too, so a source has to
        // support concurrent reads.
        results.embeddings = extractor.extractEmbeddings(audioSource, stream, stop);
        results.embeddingSeconds = secondsSince(start);
      } catch (...) {
        embeddingError = std::current_exception();
      }
      // Reached after success and after failure. If extraction fails early, this is what tells the
      // producer that nobody takes its chunks any more.
      stream.cancel();
    });
    // Joined without a stop request: each stage runs to its own end (a thread left behind by a
    // failed start is stopped by its destructor instead).
    segmentation.join();
    embedding.join();
  }
  // Segmentation's error goes first: it is also passed through the stream, so an embedding error
  // may be no more than its consequence.
  if (segmentationError) std::rethrow_exception(segmentationError);
  if (embeddingError) std::rethrow_exception(embeddingError);
  return results;
}

// Each step feeds the next: AHC gives the training embeddings first labels, VBx refines them, the
// result yields centroids, and each embedding is then assigned to a centroid before segments are
// rebuilt. Validation comes first, so a bad configuration fails before models are loaded or audio
// is read.
DiarizationResult OfflineDiarizerManager::process(const StreamingAudioSampleSource& audioSource,
                                                  double audioLoadingSeconds) {
  config_.validate();
  if (!models_) prepareModels();
  if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  const OfflineDiarizerModels& models = *models_;
  // Started after the models are ready, so loading them does not count towards the total.
  const auto pipelineStart = Clock::now();

  StageResults stages = runStages(audioSource, models);
  const std::vector<TimedEmbedding>& embeddings = stages.embeddings;
  logger_.debug("Segmentation completed in " + describeDouble(stages.segmentationSeconds) + "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                describeDouble(stages.embeddingSeconds) + "s (async)");
  const PLDATransform vbxTransform(models.pldaRhoModel, models.pldaPsi);
  // Silence is recognized by the lack of embeddings, so this can be thrown only after both stages
  // have run to their end.
  if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

  std::vector<std::vector<double>> embeddingFeatures;
  std::vector<std::vector<double>> rhoFeatures;
  embeddingFeatures.reserve(embeddings.size());
  rhoFeatures.reserve(embeddings.size());
  // Both lists keep the order of `embeddings`, so one index means the same embedding in all of
  // them and in `assignments` later.
  for (const auto& embedding : embeddings) {
    embeddingFeatures.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
    rhoFeatures.push_back(embedding.rho128);
  }
  const auto clusteringStart = Clock::now();
  const auto training = selectTrainingEmbeddings(embeddings);
  const auto trainingEmbeddings = pick(embeddingFeatures, training);
  const auto trainingRho = pick(rhoFeatures, training);
  logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(embeddings.size()) +
                " embeddings (NaN filtered)");

  std::vector<std::int64_t> initialClusters;
  // Merging needs at least two embeddings. A single one is cluster 0 by itself, and with none the
  // labels stay empty, which skips VBx below.
  if (trainingEmbeddings.size() >= 2) {
    initialClusters = AHCClustering().cluster(trainingEmbeddings, config_.clustering.threshold);
  } else if (trainingEmbeddings.size() == 1) {
    initialClusters = {0};
  }

  VBxOutput vbxOutput;
  if (!trainingRho.empty() && !initialClusters.empty()) {
    const auto& clustering = config_.clustering;
    std::optional<SpeakerCountConstraints> constraints;
    // Without a configured count the constraints stay absent. Otherwise they are resolved against
    // the number of training embeddings, not of all embeddings, since only those are clustered.
    if (clustering.numSpeakers || clustering.minSpeakers || clustering.maxSpeakers) {
      constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(training.size()), clustering.numSpeakers,
                                                     clustering.minSpeakers, clustering.maxSpeakers);
    }
    vbxOutput = VBxClustering(config_, vbxTransform)
                    .refineWithConstraints(trainingRho, trainingEmbeddings, initialClusters, constraints);
  } else {
    vbxOutput.hardClusters = {initialClusters};
    // Labels count from 0, so the number of clusters is the highest label plus one: 0, 2, 1 gives
    // 3. The empty case is split off because max_element would return end(), which must not be
    // dereferenced.
    vbxOutput.numClusters = initialClusters.empty() ? 0 : *std::max_element(initialClusters.begin(), initialClusters.end()) + 1;
  }

  std::vector<std::vector<double>> centroids = computeCentroids(trainingEmbeddings, vbxOutput, initialClusters).centroids;
  // No centroid came out of the training set, for instance because it was empty. The fallback
  // works from all embeddings, and at least one exists at this point.
  if (centroids.empty()) centroids = computeFallbackCentroids(embeddingFeatures);
  // Takes the full list, so embeddings left out of training get a speaker too.
  const auto assignments = assignEmbeddings(embeddingFeatures, centroids);
  const auto chunkAssignments = buildChunkAssignments(stages.segmentation, embeddings, assignments,
                                                      static_cast<std::int64_t>(centroids.size()));
  const double clusteringSeconds = secondsSince(clusteringStart);
  if (assignments.empty()) {
    logger_.debug("Clustering completed in " + describeDouble(clusteringSeconds) + "s with no assignments");
  } else {
    // An ordered map, so the log lists centroids by index: assignments 1, 0, 1 are written as [0:
    // 1, 1: 2].
    std::map<std::int64_t, std::int64_t> histogram;
    for (const std::int64_t assignment : assignments) ++histogram[assignment];
    std::string counts;
    for (const auto& [centroid, count] : histogram) {
      counts += (counts.empty() ? "" : ", ") + std::to_string(centroid) + ": " + std::to_string(count);
    }
    logger_.debug("Clustering completed in " + describeDouble(clusteringSeconds) + "s with " +
                  std::to_string(centroids.size()) + " centroids (assignment histogram: [" + counts + "])");
  }

  const OfflineReconstruction reconstruction(config_);
  auto segments = reconstruction.buildSegments(stages.segmentation, chunkAssignments, centroids);
  // Must be built before the return statement moves the segments away.
  auto speakerDatabase = OfflineReconstruction::buildSpeakerDatabase(segments);
  // Exported before the total is taken, so writing the file counts in the remainder.
  if (config_.export_.embeddingsPath) exportEmbeddings(embeddings, assignments, *config_.export_.embeddingsPath);

  const double totalSeconds = secondsSince(pipelineStart);
  // The two stages overlap in time, so their seconds can add up to more than the total: 10 s in
  // all with 8 s, 9 s and 1 s of clustering leaves -8, reported as 0.
  const double remainder = totalSeconds - stages.segmentationSeconds - stages.embeddingSeconds - clusteringSeconds;
  const PipelineTimings timings(models.compilationDuration, audioLoadingSeconds, stages.segmentationSeconds,
                                stages.embeddingSeconds, clusteringSeconds, remainder > 0 ? remainder : 0.0);
  return DiarizationResult(std::move(segments), std::move(speakerDatabase), timings);
}

}  // namespace tessaro
