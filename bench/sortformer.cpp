// The Sortformer streaming state update with the default preset, read against the machine's
// memory bandwidth in the same program:
//  - StreamingUpdateWithCompression: one steady-state update whose FIFO overflow moves 31
//    frames into a full speaker cache and compresses it back to 188 rows, against a memcpy of
//    the state's bytes (cache, FIFO and their predictions): "update_over_memcpy" (goal: at most 3).
//  - SteadyStreamingAllocations: many steady-state chunks; "append_reallocations" counts the
//    chunks whose FIFO append moved its storage, plus one if the cache ever lacked room for its
//    next pop (goal: 0, the state reserves room; "cache_room_rows" shows the smallest room),
//    "allocs_per_chunk" all heap allocations per chunk (the two result rows of every chunk and
//    the compression's work buffers every fifth chunk) and "allocs_per_plain_chunk" those of the
//    chunks without a compression.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "Tessaro/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "tests/support/CountedAllocations.hpp"
#include "tests/support/SecondsPerCall.hpp"

using tessaro::SortformerConfig;
using tessaro::SortformerStateUpdater;
using tessaro::SortformerStreamingState;
using testing_support::threadSeconds;

namespace {

constexpr std::int64_t S = SortformerConfig::numSpeakers;
constexpr std::int64_t D = SortformerConfig::preEncoderDims;
constexpr std::int64_t chunkRows = 14;  // 1 left context + 6 core + 7 look-ahead

// Probabilities of two alternating speakers with some noise, like a conversation.
struct Conversation {
  std::mt19937 random{42};
  std::uniform_real_distribution<float> noise{0.0f, 0.2f};
  std::int64_t frame = 0;

  std::vector<float> preds(std::int64_t rows) {
    std::vector<float> values(static_cast<std::size_t>(rows * S));
    for (std::int64_t r = 0; r < rows; ++r, ++frame) {
      const std::int64_t speaker = frame / 40 % 2;
      for (std::int64_t s = 0; s < S; ++s) values[r * S + s] = (s == speaker ? 0.75f : 0.0f) + noise(random);
    }
    return values;
  }
};

std::vector<float> chunkEmbeddings() {
  std::vector<float> values(static_cast<std::size_t>(chunkRows * D));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 97) / 97.0f;
  return values;
}

void update(const SortformerStateUpdater& updater, SortformerStreamingState& state, Conversation& talk,
            const std::vector<float>& chunk) {
  const std::vector<float> preds = talk.preds(state.spkcacheLength + state.fifoLength + chunkRows);
  benchmark::DoNotOptimize(updater.streamingUpdate(state, chunk, preds, 1, 7));
}

// A state whose next update overflows the FIFO into a full cache: cache 188, FIFO 40.
SortformerStreamingState stateBeforeCompression(const SortformerStateUpdater& updater, Conversation& talk,
                                                const std::vector<float>& chunk) {
  SortformerStreamingState state(SortformerConfig::default_());
  while (!(state.spkcacheLength == 188 && state.fifoLength + 6 > 40)) update(updater, state, talk, chunk);
  return state;
}

std::size_t stateBytes(const SortformerStreamingState& state) {
  return (state.spkcache.size() + state.fifo.size() + state.spkcachePreds->size() + state.fifoPreds->size()) *
         sizeof(float);
}

void StreamingUpdateWithCompression(benchmark::State& run) {
  const auto& config = SortformerConfig::default_();
  const SortformerStateUpdater updater(config);
  const std::vector<float> chunk = chunkEmbeddings();
  Conversation talk;
  const SortformerStreamingState before = stateBeforeCompression(updater, talk, chunk);
  const std::vector<float> preds = talk.preds(188 + 40 + chunkRows);
  SortformerStreamingState state(config);

  // Baseline: copying the state's bytes once.
  const std::size_t bytes = stateBytes(before);
  std::vector<char> source(bytes, 1);
  std::vector<char> target(bytes, 0);
  double updateSeconds = 0;
  double copySeconds = 0;
  std::int64_t updates = 0;
  for (auto _ : run) {
    state = before;  // not timed: every update starts from the same full state
    // Thread CPU time: time this thread spends preempted on a shared machine does not count.
    double start = threadSeconds();
    benchmark::DoNotOptimize(updater.streamingUpdate(state, chunk, preds, 1, 7));
    updateSeconds += threadSeconds() - start;
    start = threadSeconds();
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::ClobberMemory();
    copySeconds += threadSeconds() - start;
    ++updates;
    if (state.spkcacheLength != 188) run.SkipWithError("the update did not compress");
  }
  run.counters["state_kib"] = static_cast<double>(bytes) / 1024.0;
  run.counters["update_us"] = updateSeconds * 1e6 / static_cast<double>(updates);
  run.counters["memcpy_us"] = copySeconds * 1e6 / static_cast<double>(updates);
  run.counters["update_over_memcpy"] = updateSeconds / copySeconds;
}
BENCHMARK(StreamingUpdateWithCompression)->Unit(benchmark::kMicrosecond);

void SteadyStreamingAllocations(benchmark::State& run) {
  const SortformerStateUpdater updater(SortformerConfig::default_());
  const std::vector<float> chunk = chunkEmbeddings();
  Conversation talk;
  // Moved out of the helper, the state keeps the room its initialiser reserved.
  SortformerStreamingState state = stateBeforeCompression(updater, talk, chunk);
  std::int64_t chunks = 0, plainChunks = 0, appendReallocations = 0;
  std::uint64_t allAllocations = 0, plainAllocations = 0;
  std::size_t smallestCacheRoom = state.spkcache.capacity();
  for (auto _ : run) {
    const std::vector<float> preds = talk.preds(state.spkcacheLength + state.fifoLength + chunkRows);
    const float* fifo = state.fifo.data();
    const bool compresses = state.fifoLength + 6 > 40;
    const std::uint64_t before = testing_support::heapAllocations.load();
    benchmark::DoNotOptimize(updater.streamingUpdate(state, chunk, preds, 1, 7));
    const std::uint64_t made = testing_support::heapAllocations.load() - before;
    allAllocations += made;
    ++chunks;
    if (!compresses) {
      plainAllocations += made;
      ++plainChunks;
    }
    appendReallocations += state.fifo.data() != fifo;
    smallestCacheRoom = std::min(smallestCacheRoom, state.spkcache.capacity());
  }
  // Room for a full cache plus one update period means the next pop appends in place.
  if (smallestCacheRoom < static_cast<std::size_t>((188 + 31) * D)) ++appendReallocations;
  run.counters["append_reallocations"] = static_cast<double>(appendReallocations);
  run.counters["cache_room_rows"] = static_cast<double>(smallestCacheRoom / D);
  run.counters["allocs_per_chunk"] = static_cast<double>(allAllocations) / static_cast<double>(chunks);
  run.counters["allocs_per_plain_chunk"] =
      plainChunks > 0 ? static_cast<double>(plainAllocations) / static_cast<double>(plainChunks) : 0.0;
}
BENCHMARK(SteadyStreamingAllocations)->Unit(benchmark::kMicrosecond);

}  // namespace
