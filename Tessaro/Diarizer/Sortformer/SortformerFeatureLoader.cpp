/*
 * Turns a whole recording into mel features once, at construction, then slices them into
 * overlapping chunks on demand. Each next() call copies one window out of featSeq and moves
 * startFeat forward by one core, so a loader serves a single pass.
 */
#include "Tessaro/Diarizer/Sortformer/SortformerFeatureLoader.hpp"

#include <algorithm>

#include "Tessaro/ASR/Streaming/NeMoMelSpectrogram.hpp"

namespace tessaro {

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, const std::vector<float>& audio)
    : lc(std::max(config.chunkLeftContext, 0) * std::int64_t{SortformerConfig::subsamplingFactor}),
      rc(std::max(config.chunkRightContext, 0) * std::int64_t{SortformerConfig::subsamplingFactor}),
      chunkLen(config.coreFrames()),
      melFeatures(SortformerConfig::melFeatures) {
  NeMoMelSpectrogram melSpectrogram;
  NeMoMelSpectrogram::FlatResult features = melSpectrogram.computeFlatTransposed(audio, 0.0f);
  featSeq = std::move(features.mel);
  featLength = features.melLength;
  featSeqLength = features.numFrames;
  // With featLength 100, rc 8 and chunkLen 48 this gives 92 / 48 = 1, and next() agrees: the
  // second core would end at 96 and need frame 104. chunkLen must not be zero.
  numChunks = std::max<std::int64_t>(0, (featLength - rc) / chunkLen);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
  endFeat = std::min(startFeat + chunkLen, featLength);
  if (startFeat >= endFeat) return std::nullopt;
  // startFeat stays put here, so further calls keep returning none.
  if (endFeat + rc > featLength) return std::nullopt;
  // The first chunk has no left context. With lc 8 and chunkLen 48, the second starts at 48 and
  // copies from frame 40.
  const std::int64_t leftOffset = std::min(startFeat, lc);
  const std::int64_t from = startFeat - leftOffset;
  const std::int64_t to = endFeat + rc;
  // The front end reports as many frames as it stores; the bound only guards that promise.
  const std::int64_t storedFrames = static_cast<std::int64_t>(featSeq.size()) / melFeatures;
  Chunk chunk;
  chunk.chunkFeatures.assign(featSeq.begin() + std::min(from, storedFrames) * melFeatures,
                             featSeq.begin() + std::min(to, storedFrames) * melFeatures);
  // The second bound is the number of stored frames from `from` onwards, so the reported length
  // cannot exceed what featSeq holds.
  chunk.chunkLength = std::max<std::int64_t>(0, std::min(to - from, featSeqLength - startFeat + leftOffset));
  chunk.leftOffset = leftOffset;
  chunk.rightOffset = rc;
  startFeat = endFeat;
  return chunk;
}

}  // namespace tessaro
