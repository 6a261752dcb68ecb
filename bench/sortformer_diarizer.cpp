// The streaming Sortformer diarizer with the scripted default-preset model:
//  - SortformerChunk: process() of one chunk (7680 new samples: the incremental mel, the model
//    step with its input copies and output reads, the state update with the speaker-cache
//    compression it brings every few chunks, the timeline) against the bare work of a chunk in
//    the same program: computeFlatTransposed of 7680 samples plus one prediction on inputs
//    prepared in advance (thread CPU time, best of the rounds). Two model sizes (argument):
//      trivial (0): the scripted model's few ops, in the steady state (FIFO full, the speaker
//        cache compressed several times; five rounds of 100 chunks), so the difference is the
//        diarizer's own fixed cost: "overhead_us_per_chunk" (goal: at most 100 us per chunk
//        of 0.48 s);
//      real-size (1): the model also carries matrix work of the real network's size, where
//        "chunk_over_bare" = process() time / bare time is the diarizer's cost against
//        realistic model work (goal: at most 1.1). Our estimate (the model card gives no
//        operation count): a 17-layer FastConformer encoder of width 512 (feed-forward 2048)
//        and an 18-layer Transformer of width 192 over the 242 frames of one step (188 cache,
//        40 FIFO and 14 chunk frames); per frame about 25 products of 512 x 512 per conformer
//        layer (two feed-forward modules, attention projections and scores, convolution
//        module) and the equivalent of 2 per Transformer layer: 242 rows x 512 wide x 460
//        layers, about 58 GFLOP per chunk (the chunk's convolutional subsampling adds under
//        0.5%). At most a second per prediction, the case measures chunks 3 to 18 of a stream
//        (one round): the FIFO fills and overflows into the cache there, but the cache is not
//        compressed yet; the compression's cost is part of the trivial case's fixed cost.
//  - SortformerStream/<minutes>: that many minutes streamed in 100 ms pieces with
//    maxStoredFrames 1000, four speakers taking turns. "peak_rss_MiB" is the growth of the
//    process's peak resident memory over the run: it should not grow with the length (compare
//    10 and 60 minutes); only the segment lists grow, by one entry per turn.
#include <benchmark/benchmark.h>

#include <cblas.h>

#include <algorithm>
#include <map>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Tessaro/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/ModelWork.hpp"
#include "tests/support/PeakResident.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/SortformerModelBuilder.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using tessaro::SortformerConfig;
using testing_support::SortformerModelBuilder;
using testing_support::threadSeconds;

constexpr std::size_t chunkSamples = 7680;
constexpr std::size_t pieceSamples = 1600;
constexpr testing_support::ModelWork realSizeWork{242, 512, 460};

// A minute of turns: each speaker in turn for 1.5 to 4 s, with short pauses and overlaps.
std::vector<float> turns() {
  std::vector<float> audio(60 * 16000, 0.0f);
  std::size_t at = 0;
  for (int turn = 0; at < audio.size(); ++turn) {
    const std::size_t length = 24000 + static_cast<std::size_t>((turn * 7919) % 40000);
    SortformerModelBuilder::addTone(audio, turn % 4, at, std::min(audio.size(), at + length));
    at += length - static_cast<std::size_t>((turn % 3) * 4000) + 3200;
  }
  audio.resize(60 * 16000);
  return audio;
}

std::shared_ptr<platform::ml::MLModel> scriptedModel(const std::filesystem::path& folder,
                                                     const testing_support::ModelWork& work = {}) {
  return SortformerModelBuilder(SortformerConfig::default_()).work(work).load(folder);
}

tessaro::SortformerModels scriptedModels(const std::filesystem::path& folder, const testing_support::ModelWork& work = {}) {
  return tessaro::SortformerModels(SortformerConfig::default_(), scriptedModel(folder, work), 0.0);
}

void SortformerChunk(benchmark::State& state) {
  openblas_set_num_threads(1);
  const bool realSize = state.range(0) != 0;
  const auto work = realSize ? realSizeWork : testing_support::ModelWork{};
  testing_support::TemporaryFolder folder;
  const auto audio = turns();
  tessaro::SortformerDiarizer diarizer;
  diarizer.initialize(scriptedModels(folder.path(), work));
  std::size_t at = 0;
  const auto feed = [&] {
    if (at + chunkSamples > audio.size()) at = 0;
    diarizer.addAudio(std::span(audio).subspan(at, chunkSamples));
    at += chunkSamples;
    return diarizer.process();
  };
  for (int k = 0; k < (realSize ? 2 : 80); ++k) feed();

  const auto model = scriptedModel(folder.path() / "bare", work);
  const auto f32 = MLMultiArrayDataType::float32;
  const auto lengths = [](float value) { return MLMultiArray::fromFloats({1}, {value}); };
  const std::map<std::string, std::shared_ptr<MLMultiArray>> inputs{
      {"chunk", MLMultiArray::make({1, 112, 128}, f32)},  {"chunk_lengths", lengths(112)},
      {"spkcache", MLMultiArray::make({1, 188, 512}, f32)}, {"spkcache_lengths", lengths(188)},
      {"fifo", MLMultiArray::make({1, 40, 512}, f32)},      {"fifo_lengths", lengths(40)},
  };
  const platform::ml::MLDictionaryFeatureProvider provider(inputs);
  tessaro::NeMoMelSpectrogram mel;
  const std::vector<float> piece(audio.begin(), audio.begin() + chunkSamples);

  // A round alternates blocks of process() and of bare work; the real-size case's blocks are
  // single chunks, so a drift of the machine's speed over its long round falls on both alike.
  const int rounds = realSize ? 1 : 5, chunks = realSize ? 16 : 100, block = realSize ? 1 : chunks;
  double processBest = 1e9, bareBest = 1e9;
  std::size_t delivered = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      double process = 0, bare = 0;
      for (int done = 0; done < chunks; done += block) {
        double start = threadSeconds();
        for (int k = 0; k < block; ++k) delivered += feed() ? 1 : 0;
        process += threadSeconds() - start;
        start = threadSeconds();
        for (int k = 0; k < block; ++k) {
          benchmark::DoNotOptimize(mel.computeFlatTransposed(piece, 0.0f).mel.data());
          benchmark::DoNotOptimize(model->prediction(provider));
        }
        bare += threadSeconds() - start;
      }
      processBest = std::min(processBest, process / chunks);
      bareBest = std::min(bareBest, bare / chunks);
    }
  }
  state.counters["chunks_delivered"] = static_cast<double>(delivered);
  state.counters["process_us"] = processBest * 1e6;
  state.counters["bare_us"] = bareBest * 1e6;
  state.counters["chunk_over_bare"] = processBest / bareBest;
  state.counters["overhead_us_per_chunk"] = (processBest - bareBest) * 1e6;
  if (realSize) {
    testing_support::recordGoal(state, "SortformerChunk/real-size", "chunk_over_bare", testing_support::Goal::atMost, 1.1);
  } else {
    testing_support::recordGoal(state, "SortformerChunk/trivial", "overhead_us_per_chunk", testing_support::Goal::atMost, 100);
  }
}
BENCHMARK(SortformerChunk)->ArgName("real_size")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SortformerChunk)->ArgName("real_size")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void SortformerStream(benchmark::State& state) {
  openblas_set_num_threads(1);
  testing_support::TemporaryFolder folder;
  const auto minute = turns();
  const std::int64_t minutes = state.range(0);
  double growth = 0;
  std::int64_t frames = 0;
  std::size_t segments = 0;
  for (auto _ : state) {
    tessaro::SortformerDiarizer diarizer(SortformerConfig::default_(),
                                         tessaro::SortformerPostProcessingConfig(0.5f, 0.5f, 0, 0, 0, 0, 1000));
    diarizer.initialize(scriptedModels(folder.path()));
    growth = testing_support::peakGrowthMiB([&] {
      for (std::int64_t m = 0; m < minutes; ++m) {
        for (std::size_t at = 0; at < minute.size(); at += pieceSamples) {
          diarizer.processSamples(std::span(minute).subspan(at, pieceSamples));
        }
      }
    });
    const auto timeline = diarizer.timeline();
    frames = timeline->numFrames();
    for (const auto& speaker : timeline->segments()) segments += speaker.size();
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["peak_rss_MiB"] = growth;
}
BENCHMARK(SortformerStream)->Arg(10)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
