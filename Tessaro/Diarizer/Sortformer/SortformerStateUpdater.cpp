#include "Tessaro/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "Tessaro/Diarizer/Sortformer/SortformerError.hpp"

namespace tessaro {
namespace {

constexpr std::int64_t S = SortformerConfig::numSpeakers;
constexpr std::int64_t D = SortformerConfig::preEncoderDims;
constexpr float kLn2 = 0.6931472f;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();
// Marks a selected slot that holds no frame; above every real flat index whatever the sizes
// (the configured maxIndex, 99999, could collide with a real index of a very large cache).
constexpr std::int64_t kNoFrame = std::numeric_limits<std::int64_t>::max();

std::string shortage(std::string_view text, std::int64_t needed, std::size_t present) {
  return std::string(text) + std::to_string(needed) + " > " + std::to_string(present);
}

// The values two contexts need, saturated so that absurd sizes still make a message.
std::int64_t contextValues(std::int64_t lc, std::int64_t rc) {
  constexpr std::int64_t cap = std::int64_t{1} << 40;
  return (std::min(lc, cap) + std::min(rc, cap)) * D;
}

bool holdsRows(const std::vector<float>& values, std::int64_t rows, std::int64_t width) {
  return rows >= 0 && values.size() % static_cast<std::size_t>(width) == 0 &&
         static_cast<std::int64_t>(values.size()) / width == rows;
}

// Only a state the update keeps consistent can be updated: reading rows a length promises but
// the matrix lacks would run past its end.
void requireUsable(const SortformerStreamingState& state) {
  if (static_cast<std::int64_t>(state.meanSilenceEmbedding.size()) < D) {
    throw SortformerError::invalidState("the silence mean holds " + std::to_string(state.meanSilenceEmbedding.size()) +
                                        " of " + std::to_string(D) +
                                        " values; a cleaned state must be replaced by a fresh one before updating");
  }
  const bool consistent = holdsRows(state.spkcache, state.spkcacheLength, D) &&
                          holdsRows(state.fifo, state.fifoLength, D) &&
                          (!state.spkcachePreds || holdsRows(*state.spkcachePreds, state.spkcacheLength, S)) &&
                          (!state.fifoPreds || holdsRows(*state.fifoPreds, state.fifoLength, S));
  if (!consistent) {
    throw SortformerError::invalidState("speaker cache of " + std::to_string(state.spkcacheLength) + " rows (" +
                                        std::to_string(state.spkcache.size()) + " values) or FIFO of " +
                                        std::to_string(state.fifoLength) + " rows (" +
                                        std::to_string(state.fifo.size()) +
                                        " values) disagrees with its matrices or predictions");
  }
}

// A count of frames from a float product (a share of a speaker's quota), truncated toward zero;
// a NaN rate gives 0 and huge values saturate, so no conversion is undefined.
std::int64_t truncatedCount(float value) {
  constexpr float bound = 4.6116860e18f;  // 2^62
  if (std::isnan(value)) return 0;
  return static_cast<std::int64_t>(std::clamp(value, -bound, bound));
}

// Ranking of the top-k selections: higher values first, NaN below everything (so a model's NaN
// never meets a comparison that is not a strict weak order), then the lower index. Packed into
// one unsigned key whose plain order is that ranking, so a selection compares integers: the
// value's bits made monotone (0 and -0 alike, NaN the lowest) above the index's complement.
// Every index is below 2^32: a flat index counts (cache rows + silence slots) x 4, the silence
// slots are an int over 4, and 2^29 cache rows of 2 KiB each could not be held in memory.
std::uint64_t updaterRankKey(float value, std::uint64_t index) {
  std::uint32_t bits = 0;
  if (!std::isnan(value)) {
    bits = std::bit_cast<std::uint32_t>(value == 0.0f ? 0.0f : value);
    bits = (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
  }
  return (std::uint64_t{bits} << 32) | (0xFFFFFFFFu - index);
}

std::uint64_t updaterKeyIndex(std::uint64_t key) { return 0xFFFFFFFFu - (key & 0xFFFFFFFFu); }

// Moves the `count` highest keys to the front of `keys`, in no particular order.
void updaterSelectHighest(std::vector<std::uint64_t>& keys, std::size_t count) {
  if (count < keys.size()) std::nth_element(keys.begin(), keys.begin() + count, keys.end(), std::greater<>());
}

// The frame's part of a cache-frame score: q(x) = ln(1 - clip(x, 0, 1 - thr)).
float logComplement(float probability, float threshold) {
  return std::log1p(-std::min(std::max(probability, 0.0f), 1.0f - threshold));
}

// frameCount x S scores: ln(max(p, thr)) - q(p) + ln 2 + the sum of q over the frame's speakers.
std::vector<float> getLogPredScores(const std::vector<float>& preds, std::int64_t frameCount, float threshold) {
  std::vector<float> scores(static_cast<std::size_t>(frameCount * S));
  for (std::int64_t f = 0; f < frameCount; ++f) {
    const float* row = preds.data() + f * S;
    float q[S];
    float sum = 0.0f;
    for (std::int64_t s = 0; s < S; ++s) {
      q[s] = logComplement(row[s], threshold);
      sum += q[s];
    }
    // A probability of 0.5 or less is disabled right after (disableLowScores), whatever its
    // score: its logarithm is not worth taking.
    for (std::int64_t s = 0; s < S; ++s) {
      scores[f * S + s] = row[s] <= 0.5f ? kNegInf : std::log(std::max(row[s], threshold)) - q[s] + kLn2 + sum;
    }
  }
  return scores;
}

// Frames where a speaker is not clearly active never represent it; once a speaker has enough
// positive frames its non-positive ones are dropped too.
void disableLowScores(const std::vector<float>& preds, std::vector<float>& scores, std::int64_t frameCount,
                      std::int64_t minPosScores) {
  for (std::int64_t s = 0; s < S; ++s) {
    std::int64_t positive = 0;
    for (std::int64_t f = 0; f < frameCount; ++f) positive += preds[f * S + s] > 0.5f && scores[f * S + s] > 0.0f;
    for (std::int64_t f = 0; f < frameCount; ++f) {
      float& score = scores[f * S + s];
      if (preds[f * S + s] <= 0.5f) {
        score = kNegInf;
      } else if (score <= 0.0f && positive >= minPosScores) {
        score = kNegInf;
      }
    }
  }
}

// Adds scaleFactor x ln 2 to each speaker's k best live scores (earlier frame first on ties).
void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, float scaleFactor) {
  if (k <= 0 || frameCount <= 0) return;
  const float boost = scaleFactor * kLn2;
  std::vector<std::uint64_t> live;
  live.reserve(static_cast<std::size_t>(frameCount));
  for (std::int64_t s = 0; s < S; ++s) {
    live.clear();
    // NaN > -inf is false: a NaN score is never taken.
    for (std::int64_t f = 0; f < frameCount; ++f) {
      const float score = scores[f * S + s];
      if (score > kNegInf) live.push_back(updaterRankKey(score, static_cast<std::uint64_t>(f)));
    }
    const auto taken = static_cast<std::size_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(live.size())));
    updaterSelectHighest(live, taken);
    for (std::size_t i = 0; i < taken; ++i) scores[updaterKeyIndex(live[i]) * S + s] += boost;
  }
}

struct TopK {
  std::vector<std::int64_t> indices;  // frame per slot (0 where disabled)
  std::vector<bool> isDisabled;       // slot holds no real frame: silence slot or nothing selected
};

// The k best (speaker, frame) pairs over the speaker-major flat index s x frameCount + f, in
// ascending flat order; frames at or past `real` are silence slots. Only live values (above
// -inf, not NaN) fill a slot; slots beyond them hold no frame.
TopK getTopKIndices(const std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, std::int64_t real) {
  TopK result;
  if (k < 1) return result;
  const std::int64_t pairs = frameCount * S;
  std::vector<std::uint64_t> live;
  live.reserve(static_cast<std::size_t>(pairs));
  for (std::int64_t f = 0; f < frameCount; ++f) {
    for (std::int64_t s = 0; s < S; ++s) {
      const float score = scores[f * S + s];
      if (score > kNegInf) live.push_back(updaterRankKey(score, static_cast<std::uint64_t>(s * frameCount + f)));
    }
  }
  const auto selected = static_cast<std::size_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(live.size())));
  updaterSelectHighest(live, selected);
  result.indices.assign(static_cast<std::size_t>(k), kNoFrame);
  for (std::size_t i = 0; i < selected; ++i) result.indices[i] = static_cast<std::int64_t>(updaterKeyIndex(live[i]));
  std::sort(result.indices.begin(), result.indices.end());
  result.isDisabled.assign(static_cast<std::size_t>(k), false);
  for (std::int64_t i = 0; i < k; ++i) {
    std::int64_t& index = result.indices[i];
    if (index != kNoFrame) index %= frameCount;
    if (index == kNoFrame || index >= real) {
      result.isDisabled[i] = true;
      index = 0;
    }
  }
  return result;
}

void appendRows(std::vector<float>& target, const std::vector<float>& source, std::int64_t firstRow,
                std::int64_t rows, std::int64_t width) {
  const auto begin = source.begin() + firstRow * width;
  target.insert(target.end(), begin, begin + rows * width);
}

void assignRows(std::vector<float>& target, const std::vector<float>& source, std::int64_t firstRow,
                std::int64_t rows, std::int64_t width) {
  const auto begin = source.begin() + firstRow * width;
  target.assign(begin, begin + rows * width);
}

void eraseFirstRows(std::vector<float>& matrix, std::int64_t rows, std::int64_t width) {
  matrix.erase(matrix.begin(), matrix.begin() + rows * width);
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config) : config_(config) {}

std::vector<float> SortformerStateUpdater::applySigmoid(const std::vector<float>& values) {
  std::vector<float> result(values.size());
  std::transform(values.begin(), values.end(), result.begin(),
                 [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
  return result;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              const std::vector<float>& chunk,
                                                              const std::vector<float>& preds,
                                                              std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
  requireUsable(state);
  const std::int64_t lc = std::max<std::int64_t>(leftContext, 0);
  const std::int64_t rc = std::max<std::int64_t>(rightContext, 0);
  const std::int64_t L0 = state.spkcacheLength;
  const std::int64_t F0 = state.fifoLength;
  const auto predCount = static_cast<std::int64_t>(preds.size());

  // The model's newest opinion of the FIFO frames replaces the stored one.
  if (F0 > 0) {
    const std::int64_t need = S * (L0 + F0);
    if (predCount < need) {
      throw SortformerError::insufficientPredsLength(
          shortage("Not enough predictions for FIFO in streaming update: ", need, preds.size()));
    }
    if (!state.fifoPreds) state.fifoPreds.emplace();
    assignRows(*state.fifoPreds, preds, L0, F0, S);
  }

  // A chunk shorter than its two contexts has no core: refused, never a negative row count.
  const std::int64_t chunkRows = static_cast<std::int64_t>(chunk.size()) / D;
  if (lc > chunkRows || rc > chunkRows - lc) {
    throw SortformerError::insufficientChunkLength(
        shortage("Not enough chunk embeddings for streaming update: ", contextValues(lc, rc), chunk.size()));
  }
  const std::int64_t core = chunkRows - lc - rc;

  const std::int64_t K = L0 + F0 + lc;
  const std::int64_t E = K + core;
  if (predCount < S * (E + rc)) {
    if (predCount < S * E) {
      throw SortformerError::insufficientPredsLength(
          shortage("Not enough predictions for chunk in streaming update: ", S * E, preds.size()));
    }
    throw SortformerError::insufficientPredsLength(
        shortage("Not enough predictions for tentative predictions in streaming update: ", S * (E + rc), preds.size()));
  }
  StreamingUpdateResult result;
  result.numSpeakers = S;
  assignRows(result.confirmed, preds, K, core, S);
  assignRows(result.tentative, preds, E, rc, S);

  appendRows(state.fifo, chunk, lc, core, D);
  state.fifoLength = F0 + core;
  if (!state.fifoPreds) {
    state.fifoPreds.emplace();
    state.fifoPreds->reserve(static_cast<std::size_t>(state.fifo.capacity() / D * S));
  }
  state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());

  if (state.fifoLength > config_.fifoLen) {
    std::vector<float>& fifoPreds = *state.fifoPreds;
    const std::int64_t pop = std::min(
        state.fifoLength, std::max<std::int64_t>(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
    updateSilenceProfile(state, pop);
    appendRows(state.spkcache, state.fifo, 0, pop, D);
    state.spkcacheLength = L0 + pop;
    if (state.spkcachePreds) appendRows(*state.spkcachePreds, fifoPreds, 0, pop, S);
    if (state.spkcacheLength > config_.spkcacheLen) {
      if (!state.spkcachePreds) {
        // The model's current opinion of the frames already cached, then the popped frames'.
        std::vector<float> cachePreds;
        cachePreds.reserve(state.spkcache.capacity() / D * S);
        assignRows(cachePreds, preds, 0, L0, S);
        appendRows(cachePreds, fifoPreds, 0, pop, S);
        state.spkcachePreds = std::move(cachePreds);
      }
      compressSpkcache(state);
    }
    eraseFirstRows(state.fifo, pop, D);
    eraseFirstRows(fifoPreds, pop, S);
    state.fifoLength -= pop;
  }
  return result;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::int64_t frameCount) const {
  const std::vector<float>& preds = *state.fifoPreds;
  std::vector<float>& mean = state.meanSilenceEmbedding;
  for (std::int64_t f = 0; f < frameCount; ++f) {
    float sum = 0.0f;
    for (std::int64_t s = 0; s < S; ++s) sum += preds[f * S + s];
    if (!(sum < config_.silenceThreshold)) continue;
    const auto n = static_cast<float>(state.silenceFrameCount);
    const float* embedding = state.fifo.data() + f * D;
    for (std::int64_t j = 0; j < D; ++j) mean[j] = (mean[j] * n + embedding[j]) / (n + 1.0f);
    ++state.silenceFrameCount;
  }
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
  if (!state.spkcachePreds) return;
  const std::vector<float>& preds = *state.spkcachePreds;
  const std::int64_t N = state.spkcacheLength;
  const std::int64_t C = std::max(config_.spkcacheLen, 0);
  const std::int64_t sil = std::max(config_.spkcacheSilFramesPerSpk, 0);
  const auto perSpk = static_cast<float>(C / S - sil);

  std::vector<float> scores = getLogPredScores(preds, N, config_.predScoreThreshold);
  disableLowScores(preds, scores, N, truncatedCount(perSpk * config_.minPosScoresRate));
  for (std::int64_t f = std::min(C, N); f < N; ++f)
    for (std::int64_t s = 0; s < S; ++s) scores[f * S + s] += config_.scoresBoostLatest;
  boostTopKScores(scores, N, truncatedCount(perSpk * config_.strongBoostRate), 2.0f);
  boostTopKScores(scores, N, truncatedCount(perSpk * config_.weakBoostRate), 1.0f);
  // Silence slots per speaker that always win the selection.
  scores.insert(scores.end(), static_cast<std::size_t>(sil * S), kPosInf);
  const TopK top = getTopKIndices(scores, N + sil, C, N);

  // Built beside the old cache with the state's reserved capacity, then swapped in, so later
  // appends still find their room.
  std::vector<float> cache;
  cache.reserve(std::max(state.spkcache.capacity(), static_cast<std::size_t>(C * D)));
  std::vector<float> cachePreds;
  cachePreds.reserve(std::max(preds.capacity(), static_cast<std::size_t>(C * S)));
  for (std::int64_t i = 0; i < C; ++i) {
    if (top.isDisabled[i]) {
      cache.insert(cache.end(), state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.begin() + D);
      cachePreds.insert(cachePreds.end(), S, 0.0f);
    } else {
      appendRows(cache, state.spkcache, top.indices[i], 1, D);
      appendRows(cachePreds, preds, top.indices[i], 1, S);
    }
  }
  state.spkcache.swap(cache);
  state.spkcachePreds->swap(cachePreds);
  state.spkcacheLength = C;
}

}  // namespace tessaro
