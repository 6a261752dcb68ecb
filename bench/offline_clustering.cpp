// Offline diarization after the embeddings, each against its roof in the same program:
//  - AHC: centroid linkage plus the cut of n unit embeddings of 256 values (20 speakers, n =
//    1000, 3000, 5000) against one bare pass over the n(n - 1)/2 squared distances ("ratio" =
//    AHC time over that pass; the goal is at most 4), with the growth of the peak resident
//    memory (the goal is O(n * dim): no n x n matrix).
//  - VBx: 20 iterations over T = 3000 rho vectors of D = 128 with S = 10 clusters, against the
//    same cblas_dgemm/dgemv calls made bare 20 times (goal at most 2).
//  - Reconstruction of one and of two hours of windows (1800 and 3600 windows of 589 frames,
//    three slots, K = 10): "per_hour_s" must stay linear (2 h at most 2.2 x 1 h); and of one
//    hour in which every slot of every window keeps its own cluster (K = 5400), whose peak
//    memory must stay within the reconstruction's budget (64 MiB) instead of frames x K.
//  - One hour of audio through process(url) with trivial scripted models: stage seconds,
//    the wall time against segmentation + extraction (the overlap), peak resident memory.
// Times are thread CPU seconds (wall seconds for the pipeline) of the quickest pass.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <malloc.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <random>

#include "FastClusterWrapper/FastClusterWrapper.hpp"
#include "Tessaro/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Tessaro/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Tessaro/Diarizer/Offline/Utils/OfflineReconstruction.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/OfflineDiarizerModelBuilder.hpp"
#include "tests/support/PeakResident.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

using Rows = std::vector<std::vector<double>>;
using Builder = testing_support::OfflineDiarizerModelBuilder;

using testing_support::peakGrowthMiB;
using testing_support::threadSeconds;

// Runs the roof, then the stage, pass after pass; reports the quickest of each and their ratio
// (stage over roof) and the stage's largest peak-memory growth.
template <typename Roof, typename Stage>
void compare(benchmark::State& state, Roof&& roof, Stage&& stage) {
  double roofBest = 1e18, stageBest = 1e18, peak = 0;
  for (auto _ : state) {
    double start = threadSeconds();
    roof();
    roofBest = std::min(roofBest, threadSeconds() - start);
    peak = std::max(peak, peakGrowthMiB([&] {
      start = threadSeconds();
      stage();
      stageBest = std::min(stageBest, threadSeconds() - start);
    }));
  }
  state.counters["stage_s"] = stageBest;
  state.counters["roof_s"] = roofBest;
  state.counters["ratio"] = stageBest / roofBest;
  state.counters["peak_rss_MiB"] = peak;
}

// `n` embeddings around `speakers` random directions.
Rows clusteredRows(std::size_t n, std::size_t dim, std::size_t speakers, unsigned seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal;
  Rows centres(speakers, std::vector<double>(dim));
  for (auto& centre : centres) {
    for (auto& value : centre) value = normal(random);
  }
  Rows rows(n, std::vector<double>(dim));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t d = 0; d < dim; ++d) rows[i][d] = centres[i % speakers][d] + 0.5 * normal(random);
  }
  return rows;
}

void AHC(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t dim = 256;
  const Rows rows = clusteredRows(n, dim, 20, 1);
  const std::vector<double> flat = tessaro::AHCClustering::normalizeFeatures(rows, dim);
  compare(
      state,
      [&] {
        double total = 0;
        for (std::size_t i = 1; i < n; ++i) {
          const double* x = flat.data() + i * dim;
          for (std::size_t j = 0; j < i; ++j) {
            const double* y = flat.data() + j * dim;
            double sum = 0;
            for (std::size_t d = 0; d < dim; ++d) {
              const double difference = x[d] - y[d];
              sum += difference * difference;
            }
            total += sum;
          }
        }
        benchmark::DoNotOptimize(total);
      },
      [&] {
        const auto clusters = tessaro::AHCClustering().cluster(rows, 0.6);
        if (clusters.size() != n) state.SkipWithError("wrong cluster count");
      });
  state.counters["n"] = static_cast<double>(n);
}
BENCHMARK(AHC)->Arg(1000)->Arg(3000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(2);

void VBx(benchmark::State& state) {
  constexpr std::size_t T = 3000, D = 128, S = 10;
  constexpr int iterations = 20;
  const Rows rows = clusteredRows(T, D, S, 2);
  std::vector<std::int64_t> initial(T);
  for (std::size_t t = 0; t < T; ++t) initial[t] = static_cast<std::int64_t>(t % S);
  tessaro::OfflineDiarizerConfig config;
  config.vbx.maxIterations = iterations;
  // Every iteration runs: the ELBO of such clean clusters stops changing exactly, so any
  // positive tolerance would end the refinement early. (The manager's validation asks for a
  // positive one; the bench builds the refinement directly.)
  config.vbx.convergenceTolerance = 0;
  const tessaro::VBxClustering vbx(config, tessaro::PLDATransform(nullptr, std::vector<double>(D, 1.0)));

  std::vector<double> gamma(T * S, 1.0 / S), R(T * D, 0.5), alpha(S * D), likelihood(T * S), ones(T, 1.0), N(S);
  compare(
      state,
      [&] {
        for (int i = 0; i < iterations; ++i) {
          cblas_dgemv(CblasRowMajor, CblasTrans, T, S, 1.0, gamma.data(), S, ones.data(), 1, 0.0, N.data(), 1);
          cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, S, D, T, 1.0, gamma.data(), S, R.data(), D, 0.0,
                      alpha.data(), D);
          cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, S, D, 1.0, R.data(), D, alpha.data(), D, 0.0,
                      likelihood.data(), S);
          cblas_dgemv(CblasRowMajor, CblasTrans, T, S, 1.0, gamma.data(), S, ones.data(), 1, 0.0, N.data(), 1);
        }
        benchmark::DoNotOptimize(likelihood.data());
      },
      [&] {
        const auto output = vbx.refine(rows, initial);
        if (output.elbos.size() != iterations) state.SkipWithError("iterations stopped early");
      });
}
BENCHMARK(VBx)->Unit(benchmark::kMillisecond)->Iterations(3);

// `windows` windows of 589 frames in 2 s steps, three slots speaking in turns, each slot
// assigned one of `clusters` clusters; with clusters = 0 every slot of every window has a
// cluster of its own (a threshold that merges nothing).
void Reconstruction(benchmark::State& state) {
  const auto windows = static_cast<std::size_t>(state.range(0));
  const bool ownClusters = state.range(1) == 0;
  const std::size_t clusters = ownClusters ? 3 * windows : static_cast<std::size_t>(state.range(1));
  constexpr std::size_t frames = 589;
  tessaro::SegmentationOutput segmentation;
  std::vector<std::vector<std::int64_t>> grid;
  for (std::size_t w = 0; w < windows; ++w) {
    tessaro::FrameMatrix weights(frames, 3);
    for (std::size_t f = 0; f < frames; ++f) weights[f][(f / 200 + w) % 3] = 0.9f;
    segmentation.speakerWeights.push_back(std::move(weights));
    segmentation.chunkOffsets.push_back(2.0 * static_cast<double>(w));
    std::vector<std::int64_t> row;
    for (const std::size_t slot : {0, 1, 2}) {
      const std::size_t shift[] = {0, 3, 7};
      row.push_back(static_cast<std::int64_t>(ownClusters ? 3 * w + slot : (w + shift[slot]) % clusters));
    }
    grid.push_back(std::move(row));
  }
  segmentation.numChunks = static_cast<std::int64_t>(windows);
  segmentation.numFrames = frames;
  segmentation.numSpeakers = 3;
  segmentation.frameDuration = 10.0 / frames;
  const Rows centroids = clusteredRows(clusters, 256, std::min<std::size_t>(clusters, 10), 3);
  const tessaro::OfflineReconstruction reconstruction{tessaro::OfflineDiarizerConfig()};
  double best = 1e18, peak = 0;
  for (auto _ : state) {
    // Each pass starts without memory the allocator kept from the last one, as a diarization
    // in a process does: otherwise a timeline below glibc's largest mmap threshold (32 MiB)
    // is rebuilt in pages touched before, and one above it in fresh pages, so the two lengths
    // would not be measured alike.
    malloc_trim(0);
    peak = std::max(peak, peakGrowthMiB([&] {
      const double start = threadSeconds();
      benchmark::DoNotOptimize(reconstruction.buildSegments(segmentation, grid, centroids));
      best = std::min(best, threadSeconds() - start);
    }));
  }
  state.counters["stage_s"] = best;
  state.counters["per_hour_s"] = best / (static_cast<double>(windows) / 1800.0);
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(Reconstruction)
    ->Args({1800, 10})
    ->Args({3600, 10})
    ->Args({1800, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One hour of 16 kHz audio in a WAV file through the whole pipeline with the scripted models.
void HourThroughProcessFile(benchmark::State& state) {
  testing_support::TemporaryFolder folder;
  constexpr std::int64_t window = Builder::defaultWindowSamples;
  const auto load = [&](const platform::ml::ModelWriter& writer, const char* name) {
    return Builder::load(writer, folder.path(), name);
  };
  tessaro::OfflineDiarizerModels models{load(Builder::segmentation(window, Builder::Segmentation::decisive), "Segmentation"),
                                        load(Builder::fbank(window), "FBank"),
                                        load(Builder::embedding(window / Builder::samplesPerFrame), "Embedding"),
                                        load(Builder::pldaRho(), "PldaRho"),
                                        std::vector<double>(128, 1.0),
                                        0.0};
  // Turns of 5 to 40 s cycling through three speakers in slot 0.
  std::vector<float> samples;
  std::int64_t frame = 0;
  for (int turn = 0; frame * Builder::samplesPerFrame < 3600 * 16000; ++turn) {
    const std::int64_t length = 100 * (5 + (turn * 11) % 36);
    Builder::code(samples, frame, length, 1, static_cast<float>(1 + turn % 3));
    frame += length;
  }
  samples.resize(3600 * 16000);
  const auto file = folder.path() / "hour.wav";
  testing_support::writeWav(file, samples, 16000, 1, testing_support::AudioEncoding::float32);
  samples = {};

  tessaro::OfflineDiarizerManager manager{tessaro::OfflineDiarizerConfig()};
  manager.initialize(models);
  double wall = 0, peak = 0;
  std::optional<tessaro::PipelineTimings> timings;
  for (auto _ : state) {
    peak = std::max(peak, peakGrowthMiB([&] {
      const auto start = std::chrono::steady_clock::now();
      const auto result = manager.process(file);
      wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      timings = result.timings();
      state.counters["segments"] = static_cast<double>(result.segments().size());
    }));
  }
  state.counters["wall_s"] = wall;
  state.counters["loading_s"] = timings->audioLoadingSeconds();
  state.counters["segmentation_s"] = timings->segmentationSeconds();
  state.counters["extraction_s"] = timings->embeddingExtractionSeconds();
  state.counters["clustering_s"] = timings->speakerClusteringSeconds();
  state.counters["post_s"] = timings->postProcessingSeconds();
  // Below 1 when the two stages overlap: the pipeline's wall time after loading over the sum of
  // the stages' own times.
  state.counters["overlap"] = (wall - timings->audioLoadingSeconds()) /
                              (timings->segmentationSeconds() + timings->embeddingExtractionSeconds());
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(HourThroughProcessFile)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
