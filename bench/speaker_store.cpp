// The speaker store's linear scans, each read against a bare loop over the same 256-value
// cosine distances (contiguous vectors, no store, no locks) in the same program:
//  - AssignSpeaker/N: one assignment to N stored speakers (the nearest is found and only its
//    duration grows), against N bare distances; "store_over_bare" is the time ratio, goal at
//    most 1.5 at 100 and 1000 speakers.
//  - FindMergeablePairs/1000: every pair of 1000 speakers, against the bare n(n-1)/2
//    distances; goal at most 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "Tessaro/Diarizer/Clustering/SpeakerManager.hpp"
#include "Tessaro/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "tests/support/SecondsPerCall.hpp"

using testing_support::secondsPerCall;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t dimensions = 256;

std::vector<std::vector<float>> randomUnitVectors(std::size_t count) {
  std::mt19937 generator(11);
  std::normal_distribution<float> distribution;
  std::vector<std::vector<float>> vectors(count, std::vector<float>(dimensions));
  for (auto& vector : vectors) {
    for (auto& value : vector) value = distribution(generator);
    vector = tessaro::VDSPOperations::l2Normalize(vector);
  }
  return vectors;
}

// The same arithmetic as the store's distance: dot product and both sums of squares in one
// pass over eight partial sums; the unit shortcut.
float bareDistance(const float* a, const float* b) {
  float dot[8] = {}, sa[8] = {}, sb[8] = {};
  for (std::size_t i = 0; i < dimensions; i += 8) {
    for (std::size_t lane = 0; lane < 8; ++lane) {
      dot[lane] += a[i + lane] * b[i + lane];
      sa[lane] += a[i + lane] * a[i + lane];
      sb[lane] += b[i + lane] * b[i + lane];
    }
  }
  float d = 0, x = 0, y = 0;
  for (std::size_t lane = 0; lane < 8; ++lane) {
    d += dot[lane];
    x += sa[lane];
    y += sb[lane];
  }
  const bool unit = std::fabs(x - 1) <= 0.001f && std::fabs(y - 1) <= 0.001f;
  const float similarity = unit ? d : d / (std::sqrt(x) * std::sqrt(y));
  return similarity <= -1 ? 2 : 1 - std::min(similarity, 1.0f);
}

std::vector<float> flatten(const std::vector<std::vector<float>>& vectors) {
  std::vector<float> flat;
  for (const auto& vector : vectors) flat.insert(flat.end(), vector.begin(), vector.end());
  return flat;
}


// Every embedding is assigned (threshold 2) but never refines a speaker (threshold -1), so each
// call is the scan plus one duration update.
void seed(tessaro::SpeakerManager& store, const std::vector<std::vector<float>>& embeddings) {
  for (std::size_t i = 0; i < embeddings.size(); ++i) store.upsertSpeaker(std::to_string(i + 1), embeddings[i], 1.0f);
}

void AssignSpeaker(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto embeddings = randomUnitVectors(count + 1);
  const std::vector<std::vector<float>> stored(embeddings.begin(), embeddings.end() - 1);
  const auto& query = embeddings.back();
  tessaro::SpeakerManager store(2.0f, -1.0f, 1.0f, 2.0f);
  seed(store, stored);
  const auto flat = flatten(stored);

  const double bare = secondsPerCall(static_cast<int>(200000 / count + 10), [&] {
    const auto normalized = tessaro::VDSPOperations::l2Normalize(query);
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t s = 0; s < count; ++s) best = std::min(best, bareDistance(normalized.data(), flat.data() + s * dimensions));
    benchmark::DoNotOptimize(best);
  });
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(store.assignSpeaker(query, 0.5f));
  const double measured = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["store_us"] = measured * 1e6;
  state.counters["bare_us"] = bare * 1e6;
  state.counters["store_over_bare"] = measured / bare;
}
BENCHMARK(AssignSpeaker)->Arg(10)->Arg(100)->Arg(1000);

void FindMergeablePairs(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto embeddings = randomUnitVectors(count);
  tessaro::SpeakerManager store(0.05f, 0.05f, 1.0f, 2.0f);  // random vectors: no pair is that close
  seed(store, embeddings);
  const auto flat = flatten(embeddings);

  const double bare = secondsPerCall(3, [&] {
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = i + 1; j < count; ++j) {
        pairs += bareDistance(flat.data() + i * dimensions, flat.data() + j * dimensions) < 0.05f;
      }
    }
    benchmark::DoNotOptimize(pairs);
  });
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(store.findMergeablePairs());
  const double measured = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["store_ms"] = measured * 1e3;
  state.counters["bare_ms"] = bare * 1e3;
  state.counters["store_over_bare"] = measured / bare;
}
BENCHMARK(FindMergeablePairs)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
