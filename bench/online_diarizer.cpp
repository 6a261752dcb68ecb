// The online diarizer with the scripted models over coded audio (turns of 1 to 30 s cycling
// through three voices, overlaps and silence), against the same segmentation and embedding
// predictions run bare on prepared inputs in the same program:
//  - the stage: performCompleteDiarization over the recording (10 s chunks);
//  - the roof: per chunk, the segmentation prediction on a view of the recording and one
//    embedding prediction per slot the pipeline embeds, each on a view of the recording and a
//    mask prepared in advance.
// Two model sizes (second argument):
//  - trivial (0): the scripted models' few element-wise ops, so the stage's time is nearly all
//    the pipeline's own: "overhead_us_per_chunk" = (stage - roof) per 10 s chunk is its fixed
//    cost (goal: at most 2000 us per chunk);
//  - real-size (1): the same models carrying matrix work of the real networks' size (sizes
//    below, our estimate: the model cards give none), where "ratio" = stage / roof is the
//    pipeline's cost against realistic model work (goal: at most 1.1).
// Both in thread CPU time over the quickest pass of each. peak_rss_MiB is the growth of the
// process's peak resident memory during a stage pass: it should not grow with the recording's
// length (compare the 10-minute and the one-hour runs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Tessaro/Diarizer/Core/DiarizerManager.hpp"
#include "Tessaro/Diarizer/Core/DiarizerModels.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/DiarizerModelBuilder.hpp"
#include "tests/support/ModelWork.hpp"
#include "tests/support/PeakResident.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Builder = testing_support::DiarizerModelBuilder;
using testing_support::threadSeconds;

constexpr std::int64_t chunkSamples = 160000;

// Real-size work per prediction, estimated from the usual networks of these roles:
//  - segmentation: a sinc-filter front end and four bidirectional LSTM layers of 128 units over
//    589 frames per 10 s, about 1.5 GFLOP: 589 rows x 256 wide x 20 layers;
//  - embedding: a ResNet-34 speaker network (32 base channels) over 1000 filter-bank frames,
//    about 7 GFLOP per window: 1000 rows x 512 wide x 13 layers.
constexpr testing_support::ModelWork segmentationWork{589, 256, 20};
constexpr testing_support::ModelWork embeddingWork{1000, 512, 13};

// `seconds` of coded audio followed by two chunks of zeros (the roof's waveform views reach
// three rows past a chunk's start); turns cycle through 0.125, 0.25, 0.375 (one voice each),
// 0.5 (two at once) and silence.
std::vector<float> codedAudio(std::int64_t seconds) {
  const std::int64_t samples = seconds * 16000;
  std::vector<float> audio(static_cast<std::size_t>(samples + 2 * chunkSamples), 0.0f);
  constexpr float amplitudes[] = {0.125f, 0.25f, 0.375f, 0.5f, 0.0f};
  std::int64_t at = 0;
  for (int turn = 0; at < samples; ++turn) {
    const std::int64_t length = 16000 * (1 + (turn * 7) % 30);
    const auto end = std::min(samples, at + length);
    std::fill(audio.begin() + at, audio.begin() + end, amplitudes[turn % 5]);
    at = end;
  }
  return audio;
}

std::shared_ptr<MLMultiArray> view(std::vector<float>& audio, std::int64_t start, platform::ml::Shape shape) {
  const auto strides = platform::ml::denseStrides(shape);
  return std::make_shared<MLMultiArray>(audio.data() + start, std::move(shape), MLMultiArrayDataType::float32, strides);
}

void Diarization(benchmark::State& state) {
  const std::int64_t seconds = state.range(0);
  const bool realSize = state.range(1) != 0;
  const std::int64_t samples = seconds * 16000;
  testing_support::TemporaryFolder folder;
  const auto models = tessaro::DiarizerModels::load(
      Builder::writeSegmentation(folder.path(), Builder::Segmentation::standard,
                                 realSize ? segmentationWork : testing_support::ModelWork{}),
      Builder::writeEmbedding(folder.path(), Builder::Embedding::standard,
                              realSize ? embeddingWork : testing_support::ModelWork{}));
  auto audio = codedAudio(seconds);
  const std::span<const float> recording(audio.data(), static_cast<std::size_t>(samples));

  // Prepared inputs: per chunk, the mask of every slot the pipeline embeds (more than 10
  // frames outside overlaps), found with the pipeline's own segmentation step.
  const tessaro::SegmentationProcessor processor;
  std::vector<std::vector<std::shared_ptr<MLMultiArray>>> masks;
  for (std::int64_t start = 0; start < samples; start += chunkSamples) {
    const auto frames = processor.getSegments(recording.subspan(start, chunkSamples), *models.segmentationModel,
                                              chunkSamples).segments[0];
    auto& chunkMasks = masks.emplace_back();
    for (std::size_t slot = 0; slot < 3; ++slot) {
      std::vector<float> mask(3 * frames.size(), 0.0f);
      float sum = 0;
      for (std::size_t f = 0; f < frames.size(); ++f) {
        const bool overlap = frames[f][0] + frames[f][1] + frames[f][2] >= 2;
        mask[f] = overlap ? 0.0f : frames[f][slot];
        sum += mask[f];
      }
      if (sum >= 10) chunkMasks.push_back(MLMultiArray::fromFloats({3, static_cast<std::int64_t>(frames.size())}, mask));
    }
  }
  const auto bare = [&] {
    for (std::size_t chunk = 0; chunk < masks.size(); ++chunk) {
      const auto start = static_cast<std::int64_t>(chunk) * chunkSamples;
      benchmark::DoNotOptimize(models.segmentationModel->prediction(
          platform::ml::MLDictionaryFeatureProvider({{"audio", view(audio, start, {1, 1, chunkSamples})}})));
      for (const auto& mask : masks[chunk]) {
        benchmark::DoNotOptimize(models.embeddingModel->prediction(platform::ml::MLDictionaryFeatureProvider(
            {{"waveform", view(audio, start, {3, chunkSamples})}, {"mask", mask}})));
      }
    }
  };

  double bareBest = 1e9, stageBest = 1e9, peak = 0;
  std::size_t segments = 0;
  for (auto _ : state) {
    double start = threadSeconds();
    bare();
    bareBest = std::min(bareBest, threadSeconds() - start);

    tessaro::DiarizerManager diarizer;
    diarizer.initialize(models);
    peak = std::max(peak, testing_support::peakGrowthMiB([&] {
      start = threadSeconds();
      segments = diarizer.performCompleteDiarization(recording).segments().size();
      stageBest = std::min(stageBest, threadSeconds() - start);
    }));
  }
  const double chunks = static_cast<double>(masks.size());
  state.counters["stage_chunks_per_s"] = chunks / stageBest;
  state.counters["bare_chunks_per_s"] = chunks / bareBest;
  state.counters["ratio"] = stageBest / bareBest;
  state.counters["overhead_us_per_chunk"] = (stageBest - bareBest) / chunks * 1e6;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["segments"] = static_cast<double>(segments);
  const std::string label = "Diarization/" + std::to_string(seconds) + (realSize ? "/real-size" : "/trivial");
  if (realSize) {
    testing_support::recordGoal(state, label, "ratio", testing_support::Goal::atMost, 1.1);
  } else {
    testing_support::recordGoal(state, label, "overhead_us_per_chunk", testing_support::Goal::atMost, 2000);
  }
}
BENCHMARK(Diarization)
    ->ArgNames({"seconds", "real_size"})
    ->Args({600, 0})
    ->Args({3600, 0})
    ->Args({60, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
