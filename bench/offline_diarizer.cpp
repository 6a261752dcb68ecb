// Offline diarization stages with the scripted models, each against the bare predictions of the
// same models in the same program:
//  - Segmentation: one hour of 16 kHz audio from a memory-mapped raw file (1800 windows of 10 s,
//    step 2 s, 57 predictions of up to 32 windows), against a loop that copies the same rows
//    from the mapping into one input and makes the same predictions ("ratio" = processor
//    windows/s over bare windows/s; the goal is at least 0.5).
//  - Extraction: ten minutes of chunks with three speaker slots, against the same FBank batch,
//    Embedding and PldaRho predictions on prepared inputs (same goal, in chunks/s).
// Times are thread CPU seconds of the quickest pass of each; peak_rss_MiB is the growth of the
// process's peak resident memory during a pass of the stage.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>

#include "Platform/ML/MLArrayBatchProvider.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/Runtime/MappedFile.hpp"
#include "Tessaro/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Tessaro/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Tessaro/Shared/ArrayAudioSampleSource.hpp"
#include "Tessaro/Shared/DiskBackedAudioSampleSource.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/OfflineDiarizerModelBuilder.hpp"
#include "tests/support/PeakResident.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

using platform::ml::MLMultiArray;
using Builder = testing_support::OfflineDiarizerModelBuilder;

constexpr std::int64_t hourSamples = 3600 * 16000;

using testing_support::peakGrowthMiB;
using testing_support::threadSeconds;

// Runs the roof and then the stage, pass after pass, so both see the same machine load; reports
// both rates over the quickest pass of each, their ratio (stage over roof: the goal is at least
// 0.5) and the stage's largest peak-memory growth.
template <typename Bare, typename Stage>
void compare(benchmark::State& state, const std::string& unit, double items, Bare&& bare, Stage&& stage) {
  double bareBest = 1e9, stageBest = 1e9, peak = 0;
  for (auto _ : state) {
    double start = threadSeconds();
    bare();
    bareBest = std::min(bareBest, threadSeconds() - start);
    peak = std::max(peak, peakGrowthMiB([&] {
      start = threadSeconds();
      stage();
      stageBest = std::min(stageBest, threadSeconds() - start);
    }));
  }
  state.counters["stage_" + unit + "_per_s"] = items / stageBest;
  state.counters["bare_" + unit + "_per_s"] = items / bareBest;
  state.counters["ratio"] = bareBest / stageBest;
  state.counters["peak_rss_MiB"] = peak;
  testing_support::recordGoal(state, "OfflineDiarizer/" + unit, "ratio", testing_support::Goal::atLeast, 0.5);
}

// An hour of coded audio written as a raw float file and mapped: turns of 1 to 30 s, cycling
// through the seven speaking classes and three speakers.
tessaro::DiskBackedAudioSampleSource hourSource(const std::filesystem::path& folder) {
  std::vector<float> samples;
  samples.reserve(hourSamples);
  std::int64_t frame = 0;
  for (int turn = 0; frame * Builder::samplesPerFrame < hourSamples; ++turn) {
    const std::int64_t length = 100 * (1 + (turn * 7) % 30);
    Builder::code(samples, frame, length, static_cast<float>(turn % 8), static_cast<float>(1 + turn % 3));
    frame += length;
  }
  samples.resize(hourSamples);
  const auto file = folder / "hour.raw";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()),
                                               static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return tessaro::DiskBackedAudioSampleSource(platform::MappedFile::map(file), file);
}

void Segmentation(benchmark::State& state) {
  testing_support::TemporaryFolder folder;
  const auto model = Builder::load(Builder::segmentation(), folder.path(), "Segmentation");
  const auto source = hourSource(folder.path());
  const tessaro::OfflineDiarizerConfig config;
  const std::int64_t window = config.samplesPerWindow();
  const std::int64_t step = config.samplesPerStep();
  const std::int64_t windows = (hourSamples - 1) / step + 1;
  const auto* mapped = reinterpret_cast<const float*>(source.mappedData()->data());

  // The roof: each batch's rows copied from the mapping into one dense input, then predicted.
  const auto bare = [&] {
    auto full = MLMultiArray::make({32, 1, window}, platform::ml::MLMultiArrayDataType::float32);
    for (std::int64_t first = 0; first < windows; first += 32) {
      const std::int64_t batch = std::min<std::int64_t>(32, windows - first);
      auto input = batch == 32 ? full : MLMultiArray::make({batch, 1, window}, platform::ml::MLMultiArrayDataType::float32);
      for (std::int64_t row = 0; row < batch; ++row) {
        const std::int64_t start = (first + row) * step;
        const std::int64_t available = std::min(window, hourSamples - start);
        float* destination = input->data<float>() + row * window;
        std::memcpy(destination, mapped + start, static_cast<std::size_t>(available) * sizeof(float));
        std::fill(destination + available, destination + window, 0.0f);
      }
      benchmark::DoNotOptimize(model->prediction(platform::ml::MLDictionaryFeatureProvider({{"audio", input}})));
    }
  };
  const tessaro::OfflineSegmentationProcessor processor;
  compare(state, "windows", static_cast<double>(windows), bare, [&] {
    if (processor.process(source, *model, config).numChunks != windows) state.SkipWithError("wrong window count");
  });
}
BENCHMARK(Segmentation)->Unit(benchmark::kMillisecond)->Iterations(3);

void Extraction(benchmark::State& state) {
  testing_support::TemporaryFolder folder;
  constexpr std::int64_t frames = 1000;
  const auto fbank = Builder::load(Builder::fbank(), folder.path(), "FBank");
  const auto embedding = Builder::load(Builder::embedding(frames), folder.path(), "Embedding");
  const auto plda = Builder::load(Builder::pldaRho(), folder.path(), "PldaRho");
  const tessaro::OfflineDiarizerConfig config;
  const tessaro::OfflineEmbeddingExtractor extractor(fbank, embedding, tessaro::PLDATransform(plda, {1.0}), config);

  // Ten minutes in 2 s steps: 300 chunks whose three slots speak in turns of 400 frames.
  constexpr std::int64_t chunks = 300;
  std::vector<float> samples;
  Builder::code(samples, 0, 600 * 100 + 800, 1, 1);
  tessaro::SegmentationOutput segmentation;
  for (std::int64_t c = 0; c < chunks; ++c) {
    tessaro::FrameMatrix weights(frames, 3);
    for (std::int64_t f = 0; f < frames; ++f) weights[static_cast<std::size_t>(f)][static_cast<std::size_t>((f / 400 + c) % 3)] = 1.0f;
    segmentation.speakerWeights.push_back(std::move(weights));
    segmentation.chunkOffsets.push_back(2.0 * static_cast<double>(c));
  }
  segmentation.numChunks = chunks;
  segmentation.numFrames = frames;
  segmentation.numSpeakers = 3;
  segmentation.frameDuration = 0.01;
  const tessaro::ArrayAudioSampleSource source(samples);

  // The roof: the predictions the extractor makes (one FBank batch per 32 chunks, one Embedding
  // prediction per slot, one PLDA prediction per 32 embeddings), on inputs prepared in advance.
  const auto f32 = platform::ml::MLMultiArrayDataType::float32;
  std::vector<std::shared_ptr<platform::ml::MLFeatureProvider>> audioInputs;
  for (std::int64_t c = 0; c < chunks; ++c) {
    std::vector<float> window(160000, 0.0f);
    const auto start = static_cast<std::size_t>(c * 32000);
    const auto end = std::min(samples.size(), start + window.size());
    if (start < end) std::copy(samples.begin() + start, samples.begin() + end, window.begin());
    audioInputs.push_back(std::make_shared<platform::ml::MLDictionaryFeatureProvider>(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio", MLMultiArray::fromFloats({1, 1, 160000}, window)}}));
  }
  const auto weights = MLMultiArray::fromFloats({1, frames}, std::vector<float>(frames, 1.0f));
  const auto embeddings = MLMultiArray::make({32, 256}, f32);
  const auto bare = [&] {
    std::int64_t pending = 0;
    for (std::int64_t first = 0; first < chunks; first += 32) {
      const auto last = std::min(chunks, first + 32);
      const auto batch = fbank->predictions(platform::ml::MLArrayBatchProvider(
          std::vector<std::shared_ptr<platform::ml::MLFeatureProvider>>(audioInputs.begin() + first, audioInputs.begin() + last)));
      for (std::int64_t i = 0; i < batch->count(); ++i) {
        const auto features = batch->features(i)->featureValue("fbank_features")->multiArrayValue();
        for (int slot = 0; slot < 3; ++slot) {
          benchmark::DoNotOptimize(embedding->prediction(
              platform::ml::MLDictionaryFeatureProvider({{"fbank_features", features}, {"weights", weights}})));
          if (++pending == 32) {
            benchmark::DoNotOptimize(plda->prediction(platform::ml::MLDictionaryFeatureProvider({{"embeddings", embeddings}})));
            pending = 0;
          }
        }
      }
    }
  };
  compare(state, "chunks", static_cast<double>(chunks), bare, [&] {
    if (extractor.extractEmbeddings(source, segmentation).size() != static_cast<std::size_t>(3 * chunks)) {
      state.SkipWithError("wrong embedding count");
    }
  });
}
BENCHMARK(Extraction)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
