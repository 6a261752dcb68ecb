/*
 * Builds the Sortformer parameter sets and derives chunk sizes from them. The presets go through
 * preset() and then the clamping constructor, so a stored value can differ from the one a preset
 * asks for.
 */
#include "Tessaro/Diarizer/Sortformer/SortformerConfig.hpp"

#include <algorithm>
#include <limits>

namespace tessaro {
namespace {

// The clamps are computed in 64 bits: fifoLen + chunkLen and (silence slots + 1) x 4 can pass
// the int range. A bound past it saturates (no cache of 2^31 frames can be made anyway).
int saturated(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// The presets differ only in these four lengths; left context 1, cache length 188 and the scoring
// values are common to them.
SortformerConfig preset(int chunkLen, int chunkRightContext, int fifoLen, int spkcacheUpdatePeriod) {
  return SortformerConfig(chunkLen, 1, chunkRightContext, fifoLen, 188, spkcacheUpdatePeriod, 0.2f, 3, 0.25f, 0.05f,
                          0.75f, 1.5f, 0.5f, false);
}

}  // namespace

// The update period is clamped against the member chunkLen, already raised to at least 1, which
// works because chunkLen is declared, and so initialised, before it. With 3 silence frames per
// speaker the cache floor is (3 + 1) x 4 = 16, so 188 stands.
SortformerConfig::SortformerConfig(int chunkLenValue, int chunkLeftContextValue, int chunkRightContextValue,
                                   int fifoLenValue, int spkcacheLenValue, int spkcacheUpdatePeriodValue,
                                   float silenceThresholdValue, int spkcacheSilFramesPerSpkValue,
                                   float predScoreThresholdValue, float scoresBoostLatestValue,
                                   float strongBoostRateValue, float weakBoostRateValue, float minPosScoresRateValue,
                                   bool debugModeValue)
    : chunkLen(std::max(1, chunkLenValue)),
      chunkLeftContext(chunkLeftContextValue),
      chunkRightContext(chunkRightContextValue),
      fifoLen(fifoLenValue),
      spkcacheLen(saturated(std::max<std::int64_t>(
          spkcacheLenValue, (static_cast<std::int64_t>(spkcacheSilFramesPerSpkValue) + 1) * numSpeakers))),
      spkcacheUpdatePeriod(saturated(std::max<std::int64_t>(
          chunkLen, std::min<std::int64_t>(spkcacheUpdatePeriodValue, static_cast<std::int64_t>(fifoLenValue) + chunkLen)))),
      spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpkValue),
      debugMode(debugModeValue),
      silenceThreshold(silenceThresholdValue),
      predScoreThreshold(predScoreThresholdValue),
      scoresBoostLatest(scoresBoostLatestValue),
      strongBoostRate(strongBoostRateValue),
      weakBoostRate(weakBoostRateValue),
      minPosScoresRate(minPosScoresRateValue) {}

std::int64_t SortformerConfig::chunkMelFrames() const {
  // Widened before adding, so the sum is made in 64 bits. The default gives (6 + 1 + 7) x 8 = 112.
  return (static_cast<std::int64_t>(chunkLen) + chunkLeftContext + chunkRightContext) * subsamplingFactor;
}

std::int64_t SortformerConfig::coreFrames() const { return static_cast<std::int64_t>(chunkLen) * subsamplingFactor; }

float SortformerConfig::frameDurationSeconds() const {
  // 160 x 8 / 16000 = 0.08.
  return static_cast<float>(melStride) * static_cast<float>(subsamplingFactor) / static_cast<float>(sampleRate);
}

bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
  // The default and low-latency presets agree on 112 mel frames and a cache of 188, but their
  // FIFOs of 40 and 188 make them incompatible.
  return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

const SortformerConfig& SortformerConfig::default_() {
  static const SortformerConfig config = preset(6, 7, 40, 31);
  return config;
}

const SortformerConfig& SortformerConfig::nvidiaLowLatency() {
  static const SortformerConfig config = preset(6, 7, 188, 144);
  return config;
}

const SortformerConfig& SortformerConfig::nvidiaHighLatency() {
  // The requested period of 300 is within fifoLen + chunkLen = 380 but below chunkLen, so the
  // constructor raises it to 340.
  static const SortformerConfig config = preset(340, 40, 40, 300);
  return config;
}

}  // namespace tessaro
