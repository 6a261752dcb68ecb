#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Tessaro/Diarizer/Offline/Core/FrameMatrix.hpp"

namespace tessaro {

// What a receiver of segmentation chunks answers: keep delivering, or deliver no more.
enum class SegmentationChunkContinuation { continue_, stop };  // `continue` is a keyword

// The result of one analysis window, streamed while segmentation runs.
struct SegmentationChunk {
  std::int64_t chunkIndex = 0;     // position of the window in the run, from 0
  double chunkOffsetSeconds = 0;   // the window's first sample / sample rate
  double frameDuration = 0;        // seconds per output frame
  FrameMatrix logProbs;        // frames x classes: normalised log-probabilities
  FrameMatrix speakerWeights;  // frames x 3 slots, each in [0, 1]

  bool operator==(const SegmentationChunk&) const = default;
};

// The complete segmentation of a recording.
struct SegmentationOutput {
  std::vector<FrameMatrix> logProbs;        // chunks x frames x classes
  std::vector<FrameMatrix> speakerWeights;  // chunks x frames x slots
  std::int64_t numChunks = 0;
  std::int64_t numFrames = 0;    // frames per chunk
  std::int64_t numSpeakers = 0;  // speaker slots per frame
  std::vector<double> chunkOffsets;  // seconds, chunk order
  double frameDuration = 0;

  bool operator==(const SegmentationOutput&) const = default;
};

// One speaker embedding from one speaker slot of one chunk, with its PLDA projection.
struct TimedEmbedding {
  std::int64_t chunkIndex = 0;
  std::int64_t speakerIndex = 0;  // slot 0 to 2 within the chunk
  std::int64_t startFrame = 0;    // first and last active frame of the chunk
  std::int64_t endFrame = 0;
  std::vector<float> frameWeights;  // the slot's per-frame weights as used for the embedding
  double startTime = 0;             // seconds
  double endTime = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;

  bool operator==(const TimedEmbedding&) const = default;
};

// The result of variational-Bayes clustering and of its speaker-count adjustment.
struct VBxOutput {
  std::vector<std::vector<double>> gamma;  // embeddings x clusters: posterior responsibilities
  std::vector<double> pi;                  // mixture weight per cluster
  std::vector<std::vector<std::int64_t>> hardClusters;  // one list: cluster index per embedding
  std::vector<std::vector<double>> centroids;  // filled only after a re-clustering
  std::int64_t numClusters = 0;
  std::vector<double> elbos;  // evidence lower bound after each iteration
  bool wasAdjusted = false;
  std::optional<std::int64_t> originalClusterCount;

  bool operator==(const VBxOutput&) const = default;
};

}  // namespace tessaro
