#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaro {

// The offline diarizer's configuration: six groups of plain fields with named presets, flat
// accessors that forward to one nested field each, and validate(), the only check (the
// manager runs it at the start of every run). A plain value: copies are independent.
struct OfflineDiarizerConfig {
  struct Segmentation {
    double windowDurationSeconds = 10.0;  // length of one analysis window
    std::int64_t sampleRate = 16000;      // Hz of the samples the pipeline is given
    double minDurationOn = 0.0;           // minimum speaker turn, seconds (reconstruction)
    double minDurationOff = 0.0;          // minimum pause, seconds (reconstruction)
    double stepRatio = 0.2;               // hop between window starts, fraction of the window
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;  // between 0 and the onset threshold

    static Segmentation community();
    bool operator==(const Segmentation&) const = default;
  };

  struct Embedding {
    std::int64_t batchSize = 32;  // embeddings per model batch, at most 32
    bool excludeOverlap = true;   // leave out frames where two or more slots speak
    double minSegmentDurationSeconds = 1.0;

    static Embedding community();
    bool operator==(const Embedding&) const = default;
  };

  struct Clustering {
    double threshold = 0.6;  // cosine similarity at which merging stops
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    std::optional<std::int64_t> minSpeakers;
    std::optional<std::int64_t> maxSpeakers;
    std::optional<std::int64_t> numSpeakers;

    static Clustering community();
    bool operator==(const Clustering&) const = default;
  };

  struct VBx {
    std::int64_t maxIterations = 20;
    double convergenceTolerance = 0.0001;

    static VBx community();
    bool operator==(const VBx&) const = default;
  };

  struct PostProcessing {
    double minGapDurationSeconds = 0.1;

    static PostProcessing community();
    bool operator==(const PostProcessing&) const = default;
  };

  struct Export {
    std::optional<std::string> embeddingsPath;  // where the manager writes every embedding

    static Export none();
    bool operator==(const Export&) const = default;
  };

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  Export export_;  // `export` is a keyword

  // The community presets.
  OfflineDiarizerConfig() = default;
  OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                        PostProcessing postProcessing, Export export_);
  // Every field but the three speaker counts (left absent), under the flat accessors' names.
  OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                        std::int64_t sampleRate, double segmentationStepRatio, std::int64_t embeddingBatchSize,
                        bool embeddingExcludeOverlap, double minSegmentDuration, double minGapDuration,
                        float speechOnsetThreshold, float speechOffsetThreshold, double segmentationMinDurationOn,
                        double segmentationMinDurationOff, std::int64_t maxVBxIterations, double convergenceTolerance,
                        std::optional<std::string> embeddingExportPath);

  // A fresh configuration from the presets on every call (`default` is a keyword).
  static OfflineDiarizerConfig default_();

  // Flat accessors: each reads and writes one nested field.
  double& clusteringThreshold() { return clustering.threshold; }
  double clusteringThreshold() const { return clustering.threshold; }
  double& Fa() { return clustering.warmStartFa; }
  double Fa() const { return clustering.warmStartFa; }
  double& Fb() { return clustering.warmStartFb; }
  double Fb() const { return clustering.warmStartFb; }
  double& windowDuration() { return segmentation.windowDurationSeconds; }
  double windowDuration() const { return segmentation.windowDurationSeconds; }
  std::int64_t& sampleRate() { return segmentation.sampleRate; }
  std::int64_t sampleRate() const { return segmentation.sampleRate; }
  double& segmentationStepRatio() { return segmentation.stepRatio; }
  double segmentationStepRatio() const { return segmentation.stepRatio; }
  double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
  double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
  double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
  double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
  float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
  float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
  float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
  float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
  std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
  std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
  bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
  bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
  bool& shouldExcludeOverlaps() { return embedding.excludeOverlap; }
  bool shouldExcludeOverlaps() const { return embedding.excludeOverlap; }
  double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
  double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
  std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
  std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
  double& convergenceTolerance() { return vbx.convergenceTolerance; }
  double convergenceTolerance() const { return vbx.convergenceTolerance; }
  double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
  double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
  std::optional<std::string>& embeddingExportPath() { return export_.embeddingsPath; }
  const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }

  // sampleRate x windowDurationSeconds in double precision, truncated toward zero (160000 with
  // the presets). A product outside the 64-bit range saturates and NaN gives 0; validate()
  // refuses both.
  std::int64_t samplesPerWindow() const;
  // samplesPerWindow x stepRatio, truncated, at least 1 (32000 with the presets).
  std::int64_t samplesPerStep() const;

  // Runs the checks in order and throws OfflineDiarizationError (invalidConfiguration, or
  // invalidBatchSize for the batch size) for the first that fails. NaN fails every check. The
  // last check makes sure the window converts to 1 to 2147483647 samples.
  void validate() const;
  // Throws the window check's error unless the window holds 1 to 2147483647 samples; the
  // stages that turn the window into sample counts run it themselves.
  void validateWindowSamples() const;

  // A copy with these speaker bounds and no exact count; nothing is checked.
  OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
  // A copy with this exact count and no bounds; nothing is checked.
  OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

  bool operator==(const OfflineDiarizerConfig&) const = default;
};

}  // namespace tessaro
