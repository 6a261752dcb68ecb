#pragma once

#include <cstdint>

namespace tessaro {

// Model and streaming parameters of the streaming Sortformer diarizer. Model frames are
// `subsamplingFactor` mel frames (80 ms); lengths below count model frames unless named mel.
struct SortformerConfig {
  // Fixed for every configuration.
  static constexpr int numSpeakers = 4;          // speakers per prediction row
  static constexpr int preEncoderDims = 512;     // values per embedding row
  static constexpr int subsamplingFactor = 8;    // mel frames per model frame
  static constexpr int sampleRate = 16000;       // Hz
  static constexpr int melWindow = 400;          // analysis window, samples
  static constexpr int melStride = 160;          // hop, samples
  static constexpr int melFeatures = 128;        // mel bins per mel frame
  static constexpr int maxIndex = 99999;         // marks a disabled speaker-cache slot

  int chunkLen = 6;                 // core frames per chunk (final after one step)
  int chunkLeftContext = 1;         // already-processed frames fed before the core
  int chunkRightContext = 7;        // look-ahead frames after the core (tentative)
  int fifoLen = 40;                 // FIFO capacity
  int spkcacheLen = 188;            // speaker-cache capacity
  int spkcacheUpdatePeriod = 31;    // least frames moved from an overflowing FIFO to the cache
  int spkcacheSilFramesPerSpk = 3;  // silence slots per speaker in a compressed cache
  bool debugMode = false;           // batch summary line on standard output
  float silenceThreshold = 0.2f;    // frames whose probabilities sum below this are silence
  float predScoreThreshold = 0.25f; // floor of probabilities when scoring cache frames
  float scoresBoostLatest = 0.05f;  // bonus for cache frames newer than spkcacheLen
  float strongBoostRate = 0.75f;    // share of a speaker's quota with the strong boost
  float weakBoostRate = 1.5f;       // share of a speaker's quota with the weak boost
  float minPosScoresRate = 0.5f;    // share of positive frames after which others are dropped

  // The declared values (equal to the default preset).
  SortformerConfig() = default;
  // Clamps: chunkLen >= 1; spkcacheLen >= (spkcacheSilFramesPerSpk + 1) x 4;
  // spkcacheUpdatePeriod within [chunkLen, fifoLen + chunkLen] (the lower bound wins).
  SortformerConfig(int chunkLen, int chunkLeftContext, int chunkRightContext, int fifoLen, int spkcacheLen,
                   int spkcacheUpdatePeriod, float silenceThreshold, int spkcacheSilFramesPerSpk,
                   float predScoreThreshold, float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                   float minPosScoresRate, bool debugMode);

  // Mel frames of one model input chunk: (chunkLen + left + right context) x subsampling.
  std::int64_t chunkMelFrames() const;
  // Mel frames advanced per chunk.
  std::int64_t coreFrames() const;
  // Seconds per model frame (0.08).
  float frameDurationSeconds() const;

  // True when a model built for one configuration accepts the other: equal chunkMelFrames,
  // fifoLen and spkcacheLen (the model's input shapes depend on exactly these).
  bool isCompatible(const SortformerConfig& other) const;

  // The presets, made once on first use. (`default_`: `default` is a keyword.)
  static const SortformerConfig& default_();
  static const SortformerConfig& nvidiaLowLatency();
  static const SortformerConfig& nvidiaHighLatency();

  bool operator==(const SortformerConfig&) const = default;
};

}  // namespace tessaro
