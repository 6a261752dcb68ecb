// The end-of-utterance recogniser's hot paths, each read against a bare pass in the same program:
//  - EouMelFlat/<samples>: computeFlat of one chunk (2560, 10080, 50928 samples) against a bare
//    pass over the same frames (window, kiss_fftr, power, one cblas_sgemm of the filterbank by
//    all frames, logf). "speed_vs_bare" is bare time / computeFlat time: the goal is at least
//    0.5. The front end allocates nothing per frame (its scratch is reused).
//  - EouStream: 16 kHz audio in 100 ms buffers through the recogniser (160 ms chunks, partial
//    callback set) against the bare mel plus the bare predictions of each chunk (the encoder
//    once, then the prediction and joint networks once per symbol step, as many as the
//    recogniser ran: two frames a chunk, and one more step after each token). In two model
//    sizes:
//      trivial (ten minutes): the scripted models' few ops, so the difference is the
//        recogniser's own fixed cost, "overhead_us_per_chunk" (goal: at most 60 us per chunk);
//      real-size (20 s): the models also carry matrix work of the real networks' size
//        (our estimate, the model card gives no operation counts), and "chunk_over_bare" is
//        the recogniser's cost against realistic model work (goal: at most 1.1):
//        - encoder: a cache-aware conformer of 17 layers 512 wide (as its caches show) that
//          turns each chunk's 17 new mel frames into 2 encoder frames: per layer and frame
//          two feed-forward modules (512 x 2048 and back), four attention projections and
//          the convolution module's pointwise products, about 23 products of 512 x 512, plus
//          the subsampling front end (about 70 MFLOP): 2 rows x 512 wide x 458 layers, about
//          0.48 GFLOP per chunk;
//        - prediction network: one LSTM layer of 640 (four gates over input and state), 1 row
//          x 640 wide x 8 layers, about 6.6 MFLOP per step;
//        - joint: projections of both inputs to 640 and the 1027 outputs, 1 row x 640 wide x
//          3 layers, about 2.5 MFLOP per step.
//    Both in thread CPU time (the recogniser works on the caller's thread).
#include <benchmark/benchmark.h>

#include <cblas.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Tessaro/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Tessaro/ASR/Streaming/StreamingEouAsrManager.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/EouModelBuilder.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using tessaro::NeMoMelSpectrogram;
using tessaro::StreamingChunkSize;
using testing_support::EouModelBuilder;
using testing_support::threadSeconds;

// Noise at a speaking level: every band carries energy, as in speech.
std::vector<float> noise(std::size_t samples) {
  std::mt19937 generator(5);
  std::uniform_real_distribution<float> value(-0.2f, 0.2f);
  std::vector<float> audio(samples);
  for (float& sample : audio) sample = value(generator);
  return audio;
}

// The bare front end: window each frame into a 512-value buffer, kiss_fftr, power, then one
// product of the filterbank by all frames and logf. No preemphasis, no padding bookkeeping.
struct BareMel {
  BareMel(const NeMoMelSpectrogram& front, std::int64_t frames)
      : window(front.getHannWindow()), frames(frames), frame(512, 0.0f), bins(257), power(static_cast<std::size_t>(frames) * 257),
        mel(static_cast<std::size_t>(frames) * 128), plan(kiss_fftr_alloc(512, 0, nullptr, nullptr)) {
    for (const auto& row : front.getFilterbank()) filterbank.insert(filterbank.end(), row.begin(), row.end());
  }
  ~BareMel() { kiss_fftr_free(plan); }

  void run(const float* audio, std::int64_t samples) {
    for (std::int64_t t = 0; t < frames; ++t) {
      const std::int64_t available = std::clamp<std::int64_t>(samples - 160 * t, 0, 400);
      for (std::int64_t i = 0; i < available; ++i) frame[56 + i] = audio[160 * t + i] * window[i];
      std::fill(frame.begin() + 56 + available, frame.begin() + 456, 0.0f);
      kiss_fftr(plan, frame.data(), bins.data());
      float* row = power.data() + t * 257;
      for (int k = 0; k < 257; ++k) row[k] = bins[k].r * bins[k].r + bins[k].i * bins[k].i;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 128, static_cast<int>(frames), 257, 1.0f, filterbank.data(), 257,
                power.data(), 257, 0.0f, mel.data(), static_cast<int>(frames));
    for (float& value : mel) value = std::log(value + 5.9604645e-8f);
  }

  std::vector<float> window;
  std::vector<float> filterbank;
  std::int64_t frames;
  std::vector<float> frame;
  std::vector<kiss_fft_cpx> bins;
  std::vector<float> power, mel;
  kiss_fftr_cfg plan;
};

void EouMelFlat(benchmark::State& state) {
  openblas_set_num_threads(1);
  const auto samples = state.range(0);
  const auto audio = noise(static_cast<std::size_t>(samples));
  NeMoMelSpectrogram front;
  BareMel bare(front, (samples + 112) / 160 + 1);
  const int repetitions = samples > 20000 ? 20 : 200;
  double frontBest = 1e9, bareBest = 1e9;
  for (auto _ : state) {
    double start = threadSeconds();
    for (int i = 0; i < repetitions; ++i) {
      bare.run(audio.data(), samples);
      benchmark::DoNotOptimize(bare.mel.data());
    }
    bareBest = std::min(bareBest, (threadSeconds() - start) / repetitions);
    start = threadSeconds();
    for (int i = 0; i < repetitions; ++i) {
      const auto result = front.computeFlat(audio, 0.0f);
      benchmark::DoNotOptimize(result.mel.data());
    }
    frontBest = std::min(frontBest, (threadSeconds() - start) / repetitions);
  }
  state.counters["computeFlat_us"] = frontBest * 1e6;
  state.counters["bare_us"] = bareBest * 1e6;
  state.counters["speed_vs_bare"] = bareBest / frontBest;
  testing_support::recordGoal(state, "EouMelFlat/" + std::to_string(samples), "speed_vs_bare", testing_support::Goal::atLeast, 0.5);
}
BENCHMARK(EouMelFlat)->Arg(2560)->Arg(10080)->Arg(50928)->Unit(benchmark::kMicrosecond)->Iterations(5);

// The bare work of one chunk: the mel pass, the encoder, and the prediction and joint networks
// once per symbol step.
struct BareChunk {
  explicit BareChunk(const std::filesystem::path& folder)
      : encoder(platform::ml::MLModel::load(folder / "streaming_encoder.mlmodelc")),
        decoder(platform::ml::MLModel::load(folder / "decoder.mlmodelc")),
        joint(platform::ml::MLModel::load(folder / "joint_decision.mlmodelc")),
        mel(front, 17) {
    inputs = {
        {"audio_signal", MLMultiArray::make({1, 128, 17}, MLMultiArrayDataType::float32)},
        {"audio_length", MLMultiArray::make({1}, MLMultiArrayDataType::int32)},
        {"pre_cache", MLMultiArray::make({1, 128, 16}, MLMultiArrayDataType::float32)},
        {"cache_last_channel", MLMultiArray::make({17, 1, 70, 512}, MLMultiArrayDataType::float32)},
        {"cache_last_time", MLMultiArray::make({17, 1, 512, 8}, MLMultiArrayDataType::float32)},
        {"cache_last_channel_len", MLMultiArray::make({1}, MLMultiArrayDataType::int32)},
    };
    decoderInputs = {
        {"targets", MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32)},
        {"target_length", MLMultiArray::make({1}, MLMultiArrayDataType::int32)},
        {"h_in", MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32)},
        {"c_in", MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32)},
    };
    jointInputs = {
        {"encoder_step", MLMultiArray::make({1, EouModelBuilder::features, 1}, MLMultiArrayDataType::float32)},
        {"decoder_step", MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32)},
    };
  }

  void run(const float* chunk, std::int64_t symbolSteps) {
    mel.run(chunk, 2560);
    std::copy(mel.mel.begin(), mel.mel.end(), inputs["audio_signal"]->data<float>());
    benchmark::DoNotOptimize(encoder->prediction(platform::ml::MLDictionaryFeatureProvider(inputs)));
    for (std::int64_t step = 0; step < symbolSteps; ++step) {
      benchmark::DoNotOptimize(decoder->prediction(platform::ml::MLDictionaryFeatureProvider(decoderInputs)));
      benchmark::DoNotOptimize(joint->prediction(platform::ml::MLDictionaryFeatureProvider(jointInputs)));
    }
  }

  std::shared_ptr<platform::ml::MLModel> encoder, decoder, joint;
  NeMoMelSpectrogram front;
  BareMel mel;
  std::map<std::string, std::shared_ptr<MLMultiArray>> inputs, decoderInputs, jointInputs;
};

// Our estimate of the real networks' work per prediction (see the header).
constexpr EouModelBuilder::Work realSizeWork{{2, 512, 458}, {1, 640, 8}, {1, 640, 3}};

void EouStream(benchmark::State& state) {
  openblas_set_num_threads(1);
  const std::int64_t seconds = state.range(0);
  const bool realSize = state.range(1) != 0;
  testing_support::TemporaryFolder folder;
  EouModelBuilder models(StreamingChunkSize::ms160);
  models.on(80, 10).on(90, 11).on(100, 12).on(0, 1026).vocabulary({{10, "▁a"}, {11, "▁b"}, {12, "▁c"}});
  if (realSize) models.work(realSizeWork);
  models.writeModelSet(folder.path());
  // Tones and pauses in 100 ms buffers.
  std::vector<int> codes;
  while (static_cast<std::int64_t>(codes.size()) < seconds * 25 / 2) codes.insert(codes.end(), {80, 80, 0, 90, 0, 100, 100, 0});
  const auto audio = models.codedAudio(codes);
  const auto format = *platform::audio::AudioFormat::make(platform::audio::SampleType::float32, 16000, 1, false);
  std::vector<platform::audio::AudioPCMBuffer> buffers;
  for (std::size_t at = 0; at + 1600 <= audio.size(); at += 1600) {
    auto buffer = *platform::audio::AudioPCMBuffer::make(format, 1600);
    std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), 1600, buffer.floatChannelData(0));
    buffer.setFrameLength(1600);
    buffers.push_back(std::move(buffer));
  }
  const std::int64_t chunks = (static_cast<std::int64_t>(buffers.size()) * 1600 - 2560) / 1280 + 1;
  BareChunk bare(folder.path());
  double managerSeconds = 0, bareSeconds = 0;
  std::int64_t tokenChunks = 0;
  for (auto _ : state) {
    tessaro::StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, false);
    manager.loadModels(folder.path());
    std::size_t heard = 0;
    tokenChunks = 0;
    // Called once per chunk that produced tokens: each such chunk here makes one token, and so
    // one more symbol step than its two frames. The bare pass gives those steps to its first
    // chunks: the total is what counts.
    manager.setPartialCallback([&](const std::string& text) {
      heard += text.size();
      ++tokenChunks;
    });
    double start = threadSeconds();
    for (const auto& buffer : buffers) manager.process(buffer);
    managerSeconds = threadSeconds() - start;
    benchmark::DoNotOptimize(heard);
    start = threadSeconds();
    for (std::int64_t k = 0; k < chunks; ++k) bare.run(audio.data() + k * 1280, k < tokenChunks ? 3 : 2);
    bareSeconds = threadSeconds() - start;
  }
  const auto perChunk = [&](double value) { return value / static_cast<double>(chunks) * 1e6; };
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["token_chunks"] = static_cast<double>(tokenChunks);
  state.counters["chunk_us"] = perChunk(managerSeconds);
  state.counters["bare_chunk_us"] = perChunk(bareSeconds);
  state.counters["chunk_over_bare"] = managerSeconds / bareSeconds;
  state.counters["overhead_us_per_chunk"] = perChunk(managerSeconds - bareSeconds);
  if (realSize) {
    testing_support::recordGoal(state, "EouStream/real-size", "chunk_over_bare", testing_support::Goal::atMost, 1.1);
  } else {
    testing_support::recordGoal(state, "EouStream/trivial", "overhead_us_per_chunk", testing_support::Goal::atMost, 60);
  }
}
BENCHMARK(EouStream)->ArgNames({"seconds", "real_size"})->Args({600, 0})->Args({20, 1})->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
