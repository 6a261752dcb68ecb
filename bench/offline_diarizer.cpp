// Offline diarization stages with the scripted models, each against the bare predictions of the
// same models in the same program:
//  - Segmentation: 16 kHz audio from a memory-mapped raw file (windows of 10 s, step 2 s,
//    predictions of up to 32 windows), against a loop that copies the same rows from the
//    mapping into one input and makes the same predictions.
//  - Extraction: chunks with three speaker slots, against the same FBank batch, Embedding and
//    PldaRho predictions on prepared inputs.
// Two model sizes (second argument):
//  - trivial (0): the scripted models' few element-wise ops, so a stage's time is nearly all its
//    own: "overhead_us_per_window" (one hour: 1800 windows) and "overhead_us_per_chunk" (ten
//    minutes: 300 chunks) = (stage - roof) per item are its fixed cost (goals: at most 500 us
//    per window, 300 us per chunk);
//  - real-size (1): the same models carrying matrix work of the real networks' size (our
//    estimate: the model cards give none), where "stage_over_bare" = stage / roof is the stage's
//    cost against realistic model work (goal: at most 1.1), over ten minutes of windows and
//    20 chunks. The work per prediction is that of the online diarizer's benchmark, whose networks
//    play the same roles:
//      Segmentation: a sinc-filter front end and four bidirectional LSTM layers of 128 units over
//        the 589 frames of a 10 s window, about 1.5 GFLOP per window (589 rows x 256 wide x 20
//        layers), once per window of a batch;
//      Embedding: a ResNet-34 speaker network (32 base channels) over the 1000 filter-bank frames
//        of a 10 s chunk, about 7 GFLOP (1000 rows x 512 wide x 13 layers);
//      FBank (a filter bank over 10 s) and PldaRho (a 256 x 128 projection) do under 0.1% of that
//        and stay as they are.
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
#include "tests/support/ModelWork.hpp"
#include "tests/support/OfflineDiarizerModelBuilder.hpp"
#include "tests/support/PeakResident.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

using platform::ml::MLMultiArray;
using Builder = testing_support::OfflineDiarizerModelBuilder;

constexpr testing_support::ModelWork segmentationWork{589, 256, 20, true};
constexpr testing_support::ModelWork embeddingWork{1000, 512, 13};

using testing_support::peakGrowthMiB;
using testing_support::threadSeconds;

testing_support::ModelWork workIf(bool realSize, const testing_support::ModelWork& work) {
  return realSize ? work : testing_support::ModelWork{};
}

// Runs the roof and then the stage, pass after pass, so both see the same machine load; reports
// both rates over the quickest pass of each, their ratio, the stage's cost per item beyond the
// roof and its largest peak-memory growth, and states the goal of the case (see the top).
template <typename Bare, typename Stage>
void compare(benchmark::State& state, const std::string& unit, double items, double overheadGoal, Bare&& bare,
             Stage&& stage) {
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
  state.counters["stage_" + unit + "s_per_s"] = items / stageBest;
  state.counters["bare_" + unit + "s_per_s"] = items / bareBest;
  state.counters["stage_over_bare"] = stageBest / bareBest;
  state.counters["overhead_us_per_" + unit] = (stageBest - bareBest) * 1e6 / items;
  state.counters["peak_rss_MiB"] = peak;
  const bool realSize = state.range(1) != 0;
  const std::string label = "OfflineDiarizer/" + unit + (realSize ? "/real-size" : "/trivial");
  if (realSize) {
    testing_support::recordGoal(state, label, "stage_over_bare", testing_support::Goal::atMost, 1.1);
  } else {
    testing_support::recordGoal(state, label, "overhead_us_per_" + unit, testing_support::Goal::atMost, overheadGoal);
  }
}

// `samples` of coded audio written as a raw float file and mapped: turns of 1 to 30 s, cycling
// through the seven speaking classes and three speakers.
tessaro::DiskBackedAudioSampleSource codedSource(const std::filesystem::path& folder, std::int64_t audioSamples) {
  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(audioSamples));
  std::int64_t frame = 0;
  for (int turn = 0; frame * Builder::samplesPerFrame < audioSamples; ++turn) {
    const std::int64_t length = 100 * (1 + (turn * 7) % 30);
    Builder::code(samples, frame, length, static_cast<float>(turn % 8), static_cast<float>(1 + turn % 3));
    frame += length;
  }
  samples.resize(static_cast<std::size_t>(audioSamples));
  const auto file = folder / "coded.raw";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()),
                                               static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return tessaro::DiskBackedAudioSampleSource(platform::MappedFile::map(file), file);
}

void Segmentation(benchmark::State& state) {
  const std::int64_t audioSamples = state.range(0) * 60 * 16000;
  testing_support::TemporaryFolder folder;
  const auto model = Builder::load(
      Builder::segmentation(Builder::defaultWindowSamples, Builder::Segmentation::standard, workIf(state.range(1) != 0, segmentationWork)),
      folder.path(), "Segmentation");
  const auto source = codedSource(folder.path(), audioSamples);
  const tessaro::OfflineDiarizerConfig config;
  const std::int64_t window = config.samplesPerWindow();
  const std::int64_t step = config.samplesPerStep();
  const std::int64_t windows = (audioSamples - 1) / step + 1;
  const auto* mapped = reinterpret_cast<const float*>(source.mappedData()->data());

  // The roof: each batch's rows copied from the mapping into one dense input, then predicted.
  const auto bare = [&] {
    auto full = MLMultiArray::make({32, 1, window}, platform::ml::MLMultiArrayDataType::float32);
    for (std::int64_t first = 0; first < windows; first += 32) {
      const std::int64_t batch = std::min<std::int64_t>(32, windows - first);
      auto input = batch == 32 ? full : MLMultiArray::make({batch, 1, window}, platform::ml::MLMultiArrayDataType::float32);
      for (std::int64_t row = 0; row < batch; ++row) {
        const std::int64_t start = (first + row) * step;
        const std::int64_t available = std::min(window, audioSamples - start);
        float* destination = input->data<float>() + row * window;
        std::memcpy(destination, mapped + start, static_cast<std::size_t>(available) * sizeof(float));
        std::fill(destination + available, destination + window, 0.0f);
      }
      benchmark::DoNotOptimize(model->prediction(platform::ml::MLDictionaryFeatureProvider({{"audio", input}})));
    }
  };
  const tessaro::OfflineSegmentationProcessor processor;
  compare(state, "window", static_cast<double>(windows), 500, bare, [&] {
    if (processor.process(source, *model, config).numChunks != windows) state.SkipWithError("wrong window count");
  });
}
BENCHMARK(Segmentation)->ArgNames({"minutes", "real_size"})->Args({60, 0})->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Segmentation)->ArgNames({"minutes", "real_size"})->Args({10, 1})->Iterations(2)->Unit(benchmark::kMillisecond);

void Extraction(benchmark::State& state) {
  testing_support::TemporaryFolder folder;
  constexpr std::int64_t frames = 1000;
  const auto fbank = Builder::load(Builder::fbank(), folder.path(), "FBank");
  const auto embedding = Builder::load(
      Builder::embedding(frames, Builder::Embedding::standard, workIf(state.range(1) != 0, embeddingWork)), folder.path(), "Embedding");
  const auto plda = Builder::load(Builder::pldaRho(), folder.path(), "PldaRho");
  const tessaro::OfflineDiarizerConfig config;
  const tessaro::OfflineEmbeddingExtractor extractor(fbank, embedding, tessaro::PLDATransform(plda, {1.0}), config);

  // Chunks in 2 s steps whose three slots speak in turns of 400 frames.
  const std::int64_t chunks = state.range(0);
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
  compare(state, "chunk", static_cast<double>(chunks), 300, bare, [&] {
    if (extractor.extractEmbeddings(source, segmentation).size() != static_cast<std::size_t>(3 * chunks)) {
      state.SkipWithError("wrong embedding count");
    }
  });
}
BENCHMARK(Extraction)->ArgNames({"chunks", "real_size"})->Args({300, 0})->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Extraction)->ArgNames({"chunks", "real_size"})->Args({20, 1})->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
