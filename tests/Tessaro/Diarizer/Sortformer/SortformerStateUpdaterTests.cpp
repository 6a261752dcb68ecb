/*
 * Checks how one streaming update moves frames from chunk to FIFO to speaker cache, and how an
 * overflowing cache is compressed. An update refreshes the FIFO's predictions from the model
 * output, appends the chunk's core, pops the oldest rows into the cache, folds silent ones into a
 * running mean and compresses the cache if it has grown too long. Test embeddings carry an id in
 * every value, so each surviving row can be traced to its source. Compression is compared with a
 * slow reference written here with full sorts, bit for bit, so tie order and summation order
 * matter in both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "Tessaro/Diarizer/Sortformer/SortformerError.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerStateUpdater.hpp"

namespace sortformer_state_updater_tests {

using tessaro::SortformerConfig;
using tessaro::SortformerError;
using tessaro::SortformerErrorCase;
using tessaro::SortformerStateUpdater;
using tessaro::SortformerStreamingState;

namespace {

// Row widths of the flat arrays: S predictions and D embedding values per frame.
constexpr std::int64_t S = 4;
constexpr std::int64_t D = 512;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Embedding rows whose every value is the row's id, so a cache row tells which frame it holds.
std::vector<float> embeddingRows(std::int64_t rows, float firstId) {
  std::vector<float> values;
  // Ids remain exact as floats at the sizes used here, so rows can be compared for equality.
  for (std::int64_t r = 0; r < rows; ++r) values.insert(values.end(), D, firstId + static_cast<float>(r));
  return values;
}

std::vector<float> rowsOf(const std::vector<float>& values, std::int64_t first, std::int64_t count, std::int64_t width) {
  return {values.begin() + first * width, values.begin() + (first + count) * width};
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Probability rows with value (row id + speaker / 10) / 1000: every row tells where it came from.
std::vector<float> markedPreds(std::int64_t rows, std::int64_t firstId) {
  std::vector<float> values;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t s = 0; s < S; ++s) values.push_back((static_cast<float>(firstId + r) + 0.1f * s) / 1000.0f);
  return values;
}

// Builds a state in mid-stream. Cache rows get ids from 1000 and FIFO rows from 2000, while
// several tests number their chunk rows from 3000, so an id alone tells which store a row came
// from.
SortformerStreamingState stateWith(const SortformerConfig& config, std::int64_t cacheRows, std::int64_t fifoRows,
                                   std::optional<std::vector<float>> cachePreds, std::vector<float> fifoPreds) {
  SortformerStreamingState state(config);
  state.spkcache = embeddingRows(cacheRows, 1000.0f);
  state.spkcacheLength = cacheRows;
  state.spkcachePreds = std::move(cachePreds);
  state.fifo = embeddingRows(fifoRows, 2000.0f);
  state.fifoLength = fifoRows;
  // With an empty FIFO its predictions are left as the constructor set them, whatever the caller
  // passed.
  if (fifoRows > 0) state.fifoPreds = std::move(fifoPreds);
  return state;
}

// Runs a call that must throw and compares the complete message, so the counts in it are fixed
// too. Exceptions of other types pass through and fail the test.
void expectRefused(const std::function<void()>& call, SortformerErrorCase kind, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "not refused: " << text;
  } catch (const SortformerError& error) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(std::string(error.what()), text);
  }
}

// ---- The naive reference of the cache compression: full sorts under the stated tie rules. ----

float logComplement(float p, float thr) { return std::log1p(-std::min(std::max(p, 0.0f), 1.0f - thr)); }

// The compressed cache as flat rows: row i of preds belongs to row i of cache.
struct Compressed {
  std::vector<float> cache;
  std::vector<float> preds;
};

// Ranks a list of (value, index) pairs: higher value first, NaN last, then lower index.
void fullSort(std::vector<std::pair<float, std::int64_t>>& pairs) {
  // Sorting by index first makes the later stable steps keep the lower index ahead among equal
  // values.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // NaN has to be moved out before the sort by value, because it breaks the strict ordering that
  // std::stable_sort requires of its comparison.
  const auto firstNaN = std::stable_partition(pairs.begin(), pairs.end(), [](const auto& p) { return !std::isnan(p.first); });
  std::stable_sort(pairs.begin(), firstNaN, [](const auto& a, const auto& b) { return a.first > b.first; });
}

// Scores each frame for each speaker, removes weak candidates, boosts the best ones, takes the C
// highest across all speakers and lays them out speaker by speaker. The result always has exactly
// C rows, because unfilled places become silence slots. A frame chosen for two speakers appears
// twice.
Compressed naiveCompression(const std::vector<float>& cache, const std::vector<float>& preds, std::int64_t n,
                            const SortformerConfig& config, const std::vector<float>& silenceMean) {
  const std::int64_t C = config.spkcacheLen;
  const std::int64_t sil = config.spkcacheSilFramesPerSpk;
  // Integer division comes first: for the default cache this is 188 / 4 - 3 = 44 places per
  // speaker. The three products below are cut down to whole frames.
  const float perSpk = static_cast<float>(C / S - sil);
  const auto strong = static_cast<std::int64_t>(perSpk * config.strongBoostRate);
  const auto weak = static_cast<std::int64_t>(perSpk * config.weakBoostRate);
  const auto minPos = static_cast<std::int64_t>(perSpk * config.minPosScoresRate);
  const float thr = config.predScoreThreshold;
  // score[s][f]
  std::vector<std::vector<float>> score(S, std::vector<float>(n));
  for (std::int64_t f = 0; f < n; ++f) {
    float sum = 0.0f;
    // The sum runs over all speakers, so a single NaN prediction makes the frame's score NaN for
    // every speaker. The clamp in logComplement passes NaN on because of the order of its min and
    // max arguments.
    for (std::int64_t s = 0; s < S; ++s) sum += logComplement(preds[f * S + s], thr);
    for (std::int64_t s = 0; s < S; ++s) {
      const float p = preds[f * S + s];
      // The speaker's own complement cancels against its part of the sum, leaving about log(2 × p
      // × product of the others' 1 - p). Speaking alone at p = 0.8 gives log 1.6 = 0.47, while 0.9
      // against another speaker's 0.6 gives log 0.72 = -0.33, so overlapped speech scores below
      // zero.
      score[s][f] = std::log(std::max(p, thr)) - logComplement(p, thr) + 0.6931472f + sum;
    }
  }
  for (std::int64_t s = 0; s < S; ++s) {
    std::int64_t positive = 0;
    // Counted in a loop of its own, before the removal below, since that step needs the speaker's
    // final count.
    for (std::int64_t f = 0; f < n; ++f) positive += preds[f * S + s] > 0.5f && score[s][f] > 0.0f;
    for (std::int64_t f = 0; f < n; ++f) {
      // Frames at or below 0.5 always go. Frames with a score of zero or less go only if the
      // speaker has at least minPos positive ones; a speaker heard mostly in overlap keeps them.
      // NaN passes both tests and is dropped later.
      if (preds[f * S + s] <= 0.5f || (score[s][f] <= 0.0f && positive >= minPos)) score[s][f] = kNegInf;
    }
    // Rows from index C on are the newest, beyond what the cache may hold, and get a small bonus.
    // With 219 rows these are rows 188 to 218. Removed frames stay at minus infinity.
    for (std::int64_t f = C; f < n; ++f) score[s][f] += config.scoresBoostLatest;
    // The strong pass must come first, because the weak pass ranks the scores it has already
    // raised. A frame among the best in both gains 3 × log 2 in all.
    for (const auto& [k, factor] : {std::pair{strong, 2.0f}, std::pair{weak, 1.0f}}) {
      std::vector<std::pair<float, std::int64_t>> live;
      for (std::int64_t f = 0; f < n; ++f)
        if (score[s][f] > kNegInf) live.push_back({score[s][f], f});
      fullSort(live);
      for (std::int64_t i = 0; i < std::min<std::int64_t>(k, static_cast<std::int64_t>(live.size())); ++i)
        score[s][live[i].second] += factor * 0.6931472f;
    }
  }
  // Every speaker gets `sil` extra candidates that beat any real frame, which reserves places for
  // silence in the cache.
  const std::int64_t frames = n + sil;  // silence slots score +inf
  std::vector<std::pair<float, std::int64_t>> all;
  for (std::int64_t s = 0; s < S; ++s)
    for (std::int64_t f = 0; f < frames; ++f)
      all.push_back({f < n ? score[s][f] : std::numeric_limits<float>::infinity(), s * frames + f});
  // Equal scores are settled by the speaker-major index, so speaker 0 comes before speaker 1 and
  // earlier frames before later ones.
  fullSort(all);
  // Layout: per speaker its chosen frames in time order, then its silence slots; empty slots last.
  std::vector<std::vector<std::int64_t>> chosen(S);
  std::int64_t filled = 0;
  for (std::int64_t i = 0; i < std::min<std::int64_t>(C, static_cast<std::int64_t>(all.size())); ++i) {
    // Removed and NaN candidates fail this comparison, so they use up a place in the top C without
    // being stored; the loop near the end fills such places with silence.
    if (!(all[i].first > kNegInf)) continue;
    // Undoes the packing s × frames + f. With 219 rows and 3 silence slots frames is 222, so index
    // 227 is speaker 1, frame 5.
    chosen[all[i].second / frames].push_back(all[i].second % frames);
    ++filled;
  }
  Compressed out;
  auto silenceSlot = [&] {
    out.cache.insert(out.cache.end(), silenceMean.begin(), silenceMean.begin() + D);
    out.preds.insert(out.preds.end(), S, 0.0f);
  };
  for (auto& frameList : chosen) {
    // Returns the frames to time order. Silence candidates have indices from n up, so they land
    // behind the speaker's real frames.
    std::sort(frameList.begin(), frameList.end());
    for (const std::int64_t f : frameList) {
      if (f >= n) {
        silenceSlot();
        continue;
      }
      out.cache.insert(out.cache.end(), cache.begin() + f * D, cache.begin() + (f + 1) * D);
      out.preds.insert(out.preds.end(), preds.begin() + f * S, preds.begin() + (f + 1) * S);
    }
  }
  // Brings the result to C rows when fewer candidates survived.
  for (std::int64_t i = filled; i < C; ++i) silenceSlot();
  return out;
}

// Runs one update that overflows the cache from a full cache and a full FIFO and checks the
// compressed cache against the reference. cachePreds absent: the first compression.
void expectCompressionMatchesReference(const SortformerConfig& config, std::int64_t lc, std::int64_t rc,
                                       const std::optional<std::vector<float>>& cachePreds,
                                       const std::vector<float>& modelPreds) {
  // The number of cached rows comes from the cache predictions if given; otherwise it is what
  // remains of the model's rows: 240 - 40 - 1 - 6 - 7 = 186.
  const std::int64_t L0 = cachePreds ? static_cast<std::int64_t>(cachePreds->size()) / S
                                     : static_cast<std::int64_t>(modelPreds.size()) / S - config.fifoLen - lc -
                                           config.chunkLen - rc;
  const std::int64_t F0 = config.fifoLen;
  SortformerStreamingState state =
      stateWith(config, L0, F0, cachePreds, std::vector<float>(static_cast<std::size_t>(F0 * S), 0.0f));
  const std::vector<float> chunk = embeddingRows(lc + config.chunkLen + rc, 3000.0f);
  // The larger of the update period and the overflow leaves the FIFO: max(31, 40 + 6 - 40) = 31
  // for the default configuration.
  const std::int64_t pop = std::max<std::int64_t>(config.spkcacheUpdatePeriod, F0 + config.chunkLen - config.fifoLen);
  const std::int64_t n = L0 + pop;
  // The cache has to overflow, or no compression would run and the comparison would mean nothing.
  ASSERT_GT(n, config.spkcacheLen);
  // The FIFO after the push: its refreshed rows, then the chunk's core; the first pop rows move.
  const std::vector<float> pushed = concat(state.fifo, rowsOf(chunk, lc, config.chunkLen, D));
  // Model rows are ordered cache, FIFO, chunk. The core starts after the left context, at 188 + 40
  // + 1 = 229 in the steady state.
  const std::vector<float> pushedPreds =
      concat(rowsOf(modelPreds, L0, F0, S), rowsOf(modelPreds, L0 + F0 + lc, config.chunkLen, S));
  // The combined rows must be gathered before the update, which changes the state in place.
  const std::vector<float> combinedCache = concat(state.spkcache, rowsOf(pushed, 0, pop, D));
  const std::vector<float> combinedPreds =
      concat(cachePreds ? *cachePreds : rowsOf(modelPreds, 0, L0, S), rowsOf(pushedPreds, 0, pop, S));

  SortformerStateUpdater(config).streamingUpdate(state, chunk, modelPreds, lc, rc);

  // Uses the silence mean left by the update, so this helper does not check the mean itself; the
  // silence test does.
  const Compressed expected = naiveCompression(combinedCache, combinedPreds, n, config, state.meanSilenceEmbedding);
  ASSERT_EQ(state.spkcacheLength, config.spkcacheLen);
  ASSERT_TRUE(state.spkcachePreds.has_value());
  EXPECT_EQ(state.spkcache, expected.cache);
  EXPECT_EQ(*state.spkcachePreds, expected.preds);
}

// A small configuration whose cache overflows to 8 frames: cache 5, FIFO 2, core 3, no contexts.
SortformerConfig eightFrameConfig() {
  return SortformerConfig(3, 0, 0, 2, 5, 3, 0.2f, 0, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

std::vector<float> randomPreds(std::int64_t rows, std::mt19937& random, bool withNaN) {
  // Tenths only, so that equal scores (and thus the tie rules) are common.
  std::uniform_int_distribution<int> tenth(0, 10);
  std::uniform_int_distribution<int> rare(0, 60);
  std::vector<float> values(static_cast<std::size_t>(rows * S));
  // About one value in 61 becomes NaN. The second generator is not touched when withNaN is false,
  // so the flag changes the whole sequence drawn from a seed.
  for (float& value : values) value = withNaN && rare(random) == 0 ? kNaN : static_cast<float>(tenth(random)) / 10.0f;
  return values;
}

}  // namespace

// With no left context, 13 rows and a look-ahead of 7 leave a core of 6. The core is confirmed and
// enters the FIFO; the look-ahead is returned but not stored.
TEST(SortformerStateUpdaterTest, FirstChunkConfirmsTheCoreAndReturnsTheLookAheadAsTentative) {
  const auto& config = SortformerConfig::default_();
  SortformerStreamingState state(config);
  const std::vector<float> preds = markedPreds(13, 0);
  const auto result =
      SortformerStateUpdater(config).streamingUpdate(state, embeddingRows(13, 0.0f), preds, 0, 7);
  EXPECT_EQ(result.confirmed, rowsOf(preds, 0, 6, S));
  EXPECT_EQ(result.tentative, rowsOf(preds, 6, 7, S));
  EXPECT_EQ(result.numSpeakers, 4);
  EXPECT_EQ(state.fifoLength, 6);
  EXPECT_EQ(state.fifo, embeddingRows(6, 0.0f));
  EXPECT_EQ(state.fifoPreds, result.confirmed);  // set from the confirmed rows, not refreshed
  EXPECT_EQ(state.spkcacheLength, 0);
  EXPECT_FALSE(state.spkcachePreds.has_value());
}

TEST(SortformerStateUpdaterTest, SteadyStateRefreshesTheFifoPopsAnUpdatePeriodAndCompresses) {
  const auto& config = SortformerConfig::default_();
  // The FIFO starts with 0.9 everywhere, so any row not refreshed from the model output would
  // stand out.
  SortformerStreamingState state =
      stateWith(config, 188, 40, markedPreds(188, 5000), std::vector<float>(40 * S, 0.9f));
  const std::vector<float> preds = markedPreds(242, 0);
  const std::vector<float> chunk = embeddingRows(14, 3000.0f);
  const auto result = SortformerStateUpdater(config).streamingUpdate(state, chunk, preds, 1, 7);
  EXPECT_EQ(result.confirmed, rowsOf(preds, 229, 6, S));
  EXPECT_EQ(result.tentative, rowsOf(preds, 235, 7, S));
  // 46 FIFO rows, 31 popped: the update period wins over the overflow of 6.
  EXPECT_EQ(state.fifoLength, 15);
  // Nine old rows remain, 2031 to 2039, followed by the core from 3001. Chunk row 3000 is left
  // context and is not stored.
  EXPECT_EQ(state.fifo, concat(embeddingRows(9, 2031.0f), embeddingRows(6, 3001.0f)));
  // The kept rows' predictions come from model rows 188 + 31 = 219 onwards.
  EXPECT_EQ(state.fifoPreds, concat(rowsOf(preds, 219, 9, S), result.confirmed));
  EXPECT_EQ(state.spkcacheLength, 188);
  EXPECT_EQ(state.spkcache.size(), 188u * D);
  EXPECT_EQ(state.spkcachePreds->size(), 188u * S);
}

TEST(SortformerStateUpdaterTest, PoppedFramesFollowTheUpdatePeriodAndTheOverflow) {
  struct Row {
    const SortformerConfig& config;
    std::int64_t fifoRows, core, rc, fifoAfter, cacheAfter;
  };
  // The high-latency rows fit only an update period of 340: it takes 340 of 380 rows, and all 340
  // on the first chunk, where the overflow alone would be 300.
  const Row rows[] = {
      {SortformerConfig::default_(), 40, 6, 7, 15, 31},             // 46 rows, 31 popped
      {SortformerConfig::default_(), 30, 6, 7, 36, 0},              // no overflow
      {SortformerConfig::nvidiaHighLatency(), 40, 340, 40, 40, 188},  // 380 rows, 340 popped, compressed
      {SortformerConfig::nvidiaHighLatency(), 0, 340, 40, 0, 188},    // first chunk: all 340 popped
  };
  for (const Row& row : rows) {
    SortformerStreamingState state =
        stateWith(row.config, 0, row.fifoRows, std::nullopt, std::vector<float>(row.fifoRows * S, 0.9f));
    // The first chunk of a stream has no left context, so the rows without a FIFO use none.
    const std::int64_t lc = row.fifoRows > 0 ? 1 : 0;
    const std::int64_t chunkRows = lc + row.core + row.rc;
    SortformerStateUpdater(row.config)
        .streamingUpdate(state, embeddingRows(chunkRows, 0.0f), markedPreds(row.fifoRows + chunkRows, 0), lc, row.rc);
    EXPECT_EQ(state.fifoLength, row.fifoAfter) << row.fifoRows << "+" << row.core;
    EXPECT_EQ(state.spkcacheLength, row.cacheAfter) << row.fifoRows << "+" << row.core;
    EXPECT_EQ(state.fifo.size(), static_cast<std::size_t>(row.fifoAfter * D));
    EXPECT_EQ(state.fifoPreds->size(), static_cast<std::size_t>(row.fifoAfter * S));
  }
}

TEST(SortformerStateUpdaterTest, SilenceMeanIsTheExactAverageOfPoppedFramesBelowTheThreshold) {
  const auto& config = SortformerConfig::default_();
  // The stored predictions are all zero and would make every row silent. Only the refreshed ones
  // from the model may decide.
  SortformerStreamingState state = stateWith(config, 0, 40, std::nullopt, std::vector<float>(40 * S, 0.0f));
  state.meanSilenceEmbedding.assign(D, 1.0f);  // one silent frame of ones so far
  state.silenceFrameCount = 1;
  // Refreshed FIFO rows: all speech but row 2 (sum exactly 0.2: not silence), row 5 and row 7
  // (sums below 0.2: silence). Embedding of FIFO row r is 2000 + r.
  std::vector<float> preds = std::vector<float>((40 + 14) * S, 0.9f);
  // The cache is empty, so model row r belongs directly to FIFO row r.
  auto setRow = [&](std::int64_t row, std::vector<float> values) { std::copy(values.begin(), values.end(), preds.begin() + row * S); };
  setRow(2, {0.2f, 0.0f, 0.0f, 0.0f});
  setRow(5, {0.1f, 0.05f, 0.0f, 0.0f});
  setRow(7, {0.0f, 0.0f, 0.0f, 0.0f});
  SortformerStateUpdater(config).streamingUpdate(state, embeddingRows(14, 0.0f), preds, 1, 7);
  EXPECT_EQ(state.silenceFrameCount, 3);
  // The running mean weighs what came before by its count: (1 × 1 + 2005 + 2007) / 3. Rows 5 and 7
  // are both among the 31 popped.
  EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(D, (1.0f + 2005.0f + 2007.0f) / 3.0f));
}

TEST(SortformerStateUpdaterTest, CompressionMatchesTheNaiveReferenceOnHandBuiltCases) {
  const auto& config = SortformerConfig::default_();
  // Steady state: a cache of 188 rows whose preds the state holds; speaker 0 dominant, speaker 1
  // in a burst, speaker 2 never above 0.5, speaker 3 with many equal rows (ties at the boundary).
  std::vector<float> cachePreds;
  // Mixes several selection rules in one input: a dominant speaker, a ten-frame burst, a value
  // exactly on the 0.5 limit and long runs of equal scores.
  for (std::int64_t f = 0; f < 188; ++f) {
    cachePreds.insert(cachePreds.end(), {f % 3 == 0 ? 0.9f : 0.6f, f >= 50 && f < 60 ? 0.8f : 0.1f, 0.5f,
                                         f % 2 == 0 ? 0.7f : 0.0f});
  }
  std::vector<float> modelPreds(242 * S, 0.7f);
  expectCompressionMatchesReference(config, 1, 7, cachePreds, modelPreds);

  // All predictions equal: the boundary is decided by the speaker-major index alone.
  expectCompressionMatchesReference(config, 1, 7, std::vector<float>(188 * S, 0.8f),
                                    std::vector<float>(242 * S, 0.8f));

  // Nobody speaks: every slot holds the silence mean.
  expectCompressionMatchesReference(config, 1, 7, std::vector<float>(188 * S, 0.1f),
                                    std::vector<float>(242 * S, 0.1f));

  // The first compression (no cache preds yet): with 186 cached rows the model's first 186 rows
  // are the cache's predictions, followed by the popped rows'.
  std::mt19937 random(7);
  expectCompressionMatchesReference(config, 1, 7, std::nullopt, randomPreds(186 + 40 + 14, random, false));
}

TEST(SortformerStateUpdaterTest, CompressionMatchesTheNaiveReferenceOnRandomCasesOf8And219Frames) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 random(seed);
    // Every third seed mixes in NaN. Equality still works as a check then, because frames with NaN
    // are not chosen and so do not appear in the expected rows.
    const bool withNaN = seed % 3 == 0;
    SCOPED_TRACE("seed " + std::to_string(seed));
    // 219 frames: cache 188 + 31 popped (default).
    expectCompressionMatchesReference(SortformerConfig::default_(), 1, 7, randomPreds(188, random, withNaN),
                                      randomPreds(242, random, withNaN));
    // 8 frames: cache 5 + 3 popped.
    expectCompressionMatchesReference(eightFrameConfig(), 0, 0, randomPreds(5, random, withNaN),
                                      randomPreds(5 + 2 + 3, random, withNaN));
  }
}

TEST(SortformerStateUpdaterTest, CompressedCacheGroupsSpeakersAndNeverKeepsNaNFrames) {
  const auto& config = SortformerConfig::default_();
  // Speaker 0 speaks in every frame but frame 4 (NaN), nobody else: speaker 0 fills 176 slots
  // with its best frames, then come the 4 x 3 silence slots (the silent speakers keep only those).
  std::vector<float> cachePreds;
  for (std::int64_t f = 0; f < 188; ++f) cachePreds.insert(cachePreds.end(), {f == 4 ? kNaN : 0.9f, 0.0f, 0.1f, 0.2f});
  SortformerStreamingState state = stateWith(config, 188, 40, cachePreds, std::vector<float>(40 * S, 0.0f));
  // The popped frames sum to 1.2 and are not silent, so this mean survives the update and marks
  // the silence slots.
  state.meanSilenceEmbedding.assign(D, -1.0f);
  std::vector<float> modelPreds;
  for (std::int64_t f = 0; f < 242; ++f) modelPreds.insert(modelPreds.end(), {0.9f, 0.0f, 0.1f, 0.2f});
  SortformerStateUpdater(config).streamingUpdate(state, embeddingRows(14, 3000.0f), modelPreds, 1, 7);
  ASSERT_EQ(state.spkcacheLength, 188);
  std::vector<float> ids;
  for (std::int64_t i = 0; i < 188; ++i) ids.push_back(state.spkcache[i * D]);
  // Ascending ids mean time order: cached frames carry 1000 and up, popped FIFO frames 2000 and
  // up.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.begin() + 176));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 1004.0f), 0);  // the NaN frame
  for (std::int64_t i = 176; i < 188; ++i) EXPECT_EQ(ids[i], -1.0f) << i;  // 4 x 3 silence slots
  for (const float value : *state.spkcachePreds) EXPECT_FALSE(std::isnan(value));
}

// The checks run in stages. Too few predictions for the FIFO are refused before anything changes;
// the later refusals come after the FIFO's predictions were refreshed, and that refresh stays.
// With 186 cache and 40 FIFO rows the first limit is 226 × 4 = 904 values, the core needs 233 × 4
// = 932 and the look-ahead 240 × 4 = 960. Seven chunk rows are fewer than the eight taken by the
// two contexts.
TEST(SortformerStateUpdaterTest, ShortInputsAreRefusedWithTheirCounts) {
  const auto& config = SortformerConfig::default_();
  const SortformerStateUpdater updater(config);
  const std::vector<float> fifoPreds(40 * S, 0.3f);
  const SortformerStreamingState steady = stateWith(config, 186, 40, std::nullopt, fifoPreds);
  struct Row {
    std::int64_t chunkRows, predValues, lc, rc;
    SortformerErrorCase kind;
    const char* text;
    bool untouched;
  };
  const Row rows[] = {
      {14, 900, 1, 7, SortformerErrorCase::insufficientPredsLength,
       "Insufficient preds length: Not enough predictions for FIFO in streaming update: 904 > 900", true},
      {7, 240 * 4, 1, 7, SortformerErrorCase::insufficientChunkLength,
       "Insufficient chunk length: Not enough chunk embeddings for streaming update: 4096 > 3584", false},
      {14, 230 * 4, 1, 7, SortformerErrorCase::insufficientPredsLength,
       "Insufficient preds length: Not enough predictions for chunk in streaming update: 932 > 920", false},
      {14, 239 * 4, 1, 7, SortformerErrorCase::insufficientPredsLength,
       "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 960 > 956",
       false},
  };
  for (const Row& row : rows) {
    SortformerStreamingState state = steady;
    const std::vector<float> preds = markedPreds(row.predValues / S, 0);
    expectRefused([&] { updater.streamingUpdate(state, embeddingRows(row.chunkRows, 0.0f), preds, row.lc, row.rc); },
                  row.kind, row.text);
    SortformerStreamingState expected = steady;
    // The refreshed rows start right after the 186 cache rows.
    if (!row.untouched) expected.fifoPreds = rowsOf(preds, 186, 40, S);  // only the refresh applied
    EXPECT_EQ(state, expected) << row.text;
  }
}

// A cleaned-up state, a silence mean of the wrong size, a length without rows behind it and a
// negative length are all found before the first write, so the state stays as it was.
TEST(SortformerStateUpdaterTest, UnusableStatesAreRefusedAsInvalid) {
  const auto& config = SortformerConfig::default_();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState cleaned(config);
  cleaned.cleanup();
  SortformerStreamingState shortMean(config);
  shortMean.meanSilenceEmbedding.resize(511);
  SortformerStreamingState lyingLength(config);
  lyingLength.fifoLength = 3;  // no rows behind it
  SortformerStreamingState negativeLength(config);
  negativeLength.spkcacheLength = -1;
  // Goes through pointers so that the update works on the states themselves and a change would be
  // noticed.
  for (SortformerStreamingState* state : {&cleaned, &shortMean, &lyingLength, &negativeLength}) {
    const SortformerStreamingState before = *state;
    try {
      updater.streamingUpdate(*state, embeddingRows(13, 0.0f), markedPreds(13, 0), 0, 7);
      ADD_FAILURE() << "accepted";
    } catch (const SortformerError& error) {
      EXPECT_EQ(error.kind(), SortformerErrorCase::invalidState) << error.what();
    }
    EXPECT_EQ(*state, before);
  }
}

TEST(SortformerStateUpdaterTest, NegativeContextsCountAsNone) {
  const auto& config = SortformerConfig::default_();
  SortformerStreamingState negative(config);
  SortformerStreamingState zero(config);
  const std::vector<float> preds = markedPreds(13, 0);
  const auto a = SortformerStateUpdater(config).streamingUpdate(negative, embeddingRows(13, 0.0f), preds, -5, -1);
  const auto b = SortformerStateUpdater(config).streamingUpdate(zero, embeddingRows(13, 0.0f), preds, 0, 0);
  EXPECT_EQ(a, b);
  // The core is whatever the contexts leave of the chunk, here all 13 rows, and is not limited to
  // the configured chunk length.
  EXPECT_EQ(a.confirmedFrameCount(), 13);
  EXPECT_EQ(negative, zero);
}

// Follows 80 updates in a row. The FIFO must stay in the storage reserved at construction, even
// while it briefly holds more than 40 rows, and the cache must keep room for 188 rows plus the 31
// that arrive before compression.
TEST(SortformerStateUpdaterTest, SteadyStreamingNeverReallocatesTheFifoOrLosesTheCachesRoom) {
  const auto& config = SortformerConfig::default_();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  const float* fifoStorage = state.fifo.data();
  const std::vector<float> chunk = embeddingRows(14, 0.0f);
  std::mt19937 random(3);
  for (int step = 0; step < 80; ++step) {
    const std::int64_t lc = step == 0 ? 0 : 1;
    // The row count follows the state's current lengths. On the first step it is one more than the
    // 13-row chunk needs, which the update accepts.
    const std::vector<float> preds = randomPreds(state.spkcacheLength + state.fifoLength + 14, random, false);
    updater.streamingUpdate(state, step == 0 ? embeddingRows(13, 0.0f) : chunk, preds, lc, 7);
    ASSERT_EQ(state.fifo.data(), fifoStorage) << step;
    ASSERT_GE(state.spkcache.capacity(), (188u + 31u) * D) << step;
    ASSERT_LE(state.spkcacheLength, 188);
    ASSERT_LE(state.fifoLength, 40);
  }
  // 80 steps bring in 80 × 6 = 480 rows or more, enough to fill the cache and compress it
  // repeatedly.
  EXPECT_EQ(state.spkcacheLength, 188);
}

TEST(SortformerStateUpdaterTest, SigmoidMapsScoresToProbabilities) {
  EXPECT_EQ(SortformerStateUpdater::applySigmoid({0.0f}), std::vector<float>{0.5f});
  EXPECT_TRUE(SortformerStateUpdater::applySigmoid({}).empty());
  const auto values = SortformerStateUpdater::applySigmoid({-100.0f, 2.0f});
  // A strongly negative score must come out as practically zero, without overflow or NaN.
  EXPECT_NEAR(values[0], 0.0f, 1e-30f);
  EXPECT_NEAR(values[1], 0.8807971f, 1e-6f);
}

}  // namespace sortformer_state_updater_tests
