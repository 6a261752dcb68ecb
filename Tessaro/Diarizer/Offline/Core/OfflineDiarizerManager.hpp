#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "Tessaro/Diarizer/Core/DiarizationResult.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/StreamingAudioSampleSource.hpp"

namespace tessaro {

// Whole-recording speaker diarization for a host program. One call segments the recording in
// sliding windows and extracts speaker embeddings at the same time (two threads of the call,
// joined by an unbounded chunk stream), clusters the embeddings whose values are all finite
// (centroid linkage, then VBx under optional speaker-count bounds), assigns every embedding to
// its nearest centroid, rebuilds the speaker timeline and, when configured, exports every
// embedding to a JSON file.
//
// No lock: the host uses one manager from one thread at a time. Everything a call starts has
// ended when it returns.
class OfflineDiarizerManager {
 public:
  explicit OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

  // Replaces any models held. Does not prewarm.
  void initialize(OfflineDiarizerModels models);

  // Loads the models below `directory` (the default models folder when absent), downloading
  // them when needed, and prewarms them. Models already held are kept unless
  // `forceRedownload`, which first removes the repository folder. A failed first load removes
  // the repository folder and loads once more; that second load's error is thrown, and the
  // models held before stay. `configuration` is accepted and not consulted.
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
                     bool forceRedownload = false);

  // Diarizes mono samples at config.segmentation.sampleRate (no conversion).
  DiarizationResult process(std::vector<float> audio);
  // Diarizes an audio file, decoded and resampled into a temporary file that is removed again
  // whether the call succeeds or fails.
  DiarizationResult process(const std::filesystem::path& file);
  // The pipeline. Throws the configuration's error before any model work; the preparation's;
  // the segmentation's or the extraction's (segmentation's when both fail, after both
  // ended); noSpeechDetected when no embedding came out; the export's.
  DiarizationResult process(const StreamingAudioSampleSource& audioSource, double audioLoadingSeconds);

  const OfflineDiarizerConfig& config() const noexcept { return config_; }
  const std::optional<OfflineDiarizerModels>& models() const noexcept { return models_; }

  // ---- The steps between clustering and reconstruction: pure functions, nothing logged. ----
  // Embeddings (and centroids) of one call must share one length: a list whose rows differ is
  // refused with OfflineDiarizationError::processingFailed naming the first row that differs
  // and both lengths, before any sum or product reads it.

  struct Centroids {
    std::vector<std::vector<double>> centroids;
    std::map<std::int64_t, std::int64_t> mapping;  // cluster label -> centroid position
  };

  // Indices of the embeddings whose values are all finite; all of them when none is.
  static std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
  // k-means centroids after an adjustment, else responsibility-weighted means of the clusters
  // whose weight is above 1e-7, else per-label means of the initial clusters.
  static Centroids computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const VBxOutput& vbxOutput, const std::vector<std::int64_t>& initialClusters);
  // Per-label means, labels ascending; nothing when the counts differ.
  static Centroids computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                                const std::vector<std::int64_t>& clusters);
  // The mean of all embeddings, as the one centroid; none without embeddings.
  static std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& embeddings);
  // Each embedding's centroid of highest cosine similarity (the first of equals; 0 when every
  // score is NaN or there is no centroid).
  static std::vector<std::int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                    const std::vector<std::vector<double>>& centroids);
  static std::vector<double> normalize(const std::vector<double>& vector);
  static double dot(const std::vector<double>& a, const std::vector<double>& b);
  // numChunks x numSpeakers centroid indices, -2 where no embedding of a valid assignment
  // says which.
  static std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                      const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                      const std::vector<std::int64_t>& assignments,
                                                                      std::int64_t clusterCount);

  // Writes every embedding with its timing, PLDA projection and centroid (-1 past the end of
  // `assignments`) as one compact JSON array to `path`, through a temporary file in the same
  // folder renamed over it. Non-finite values are written as null. The folder must exist;
  // write errors (std::filesystem::filesystem_error, std::system_error) are thrown.
  void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                        const std::string& path) const;
  // The export's file contents.
  static std::string encodeEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                      const std::vector<std::int64_t>& assignments);

 private:
  struct StageResults;

  void purgeDiarizerRepo(const std::filesystem::path& baseDirectory) const;
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
  void prewarmSegmentationModel(const platform::ml::MLModel& model) const;
  void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
  StageResults runStages(const StreamingAudioSampleSource& audioSource, const OfflineDiarizerModels& models) const;

  AppLogger logger_{"OfflineDiarizer"};
  OfflineDiarizerConfig config_;
  std::optional<OfflineDiarizerModels> models_;
};

}  // namespace tessaro
