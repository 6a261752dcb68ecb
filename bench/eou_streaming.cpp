// The end-of-utterance recogniser's hot paths, each read against a bare pass in the same program:
//  - EouMelFlat/<samples>: computeFlat of one chunk (2560, 10080, 50928 samples) against a bare
//    pass over the same frames (window, kiss_fftr, power, one cblas_sgemm of the filterbank by
//    all frames, logf). "speed_vs_bare" is bare time / computeFlat time: the goal is at least
//    0.5. The front end allocates nothing per frame (its scratch is reused).
//  - EouTenMinutes: ten minutes of 16 kHz audio through the recogniser (scripted 160 ms models,
//    partial callback set) against the bare mel plus the bare predictions of each chunk (the
//    encoder once, then the prediction and joint networks once per decoded frame, as many as
//    the recogniser ran). "chunk_over_bare" is recogniser time / bare time per chunk: the goal
//    is at most 1.5.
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

// The bare work of one chunk: the mel pass, the encoder, and one prediction-network and one
// joint prediction per decoded frame.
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

  void run(const float* chunk, int decodedFrames) {
    mel.run(chunk, 2560);
    std::copy(mel.mel.begin(), mel.mel.end(), inputs["audio_signal"]->data<float>());
    benchmark::DoNotOptimize(encoder->prediction(platform::ml::MLDictionaryFeatureProvider(inputs)));
    for (int f = 0; f < decodedFrames; ++f) {
      benchmark::DoNotOptimize(decoder->prediction(platform::ml::MLDictionaryFeatureProvider(decoderInputs)));
      benchmark::DoNotOptimize(joint->prediction(platform::ml::MLDictionaryFeatureProvider(jointInputs)));
    }
  }

  std::shared_ptr<platform::ml::MLModel> encoder, decoder, joint;
  NeMoMelSpectrogram front;
  BareMel mel;
  std::map<std::string, std::shared_ptr<MLMultiArray>> inputs, decoderInputs, jointInputs;
};

void EouTenMinutes(benchmark::State& state) {
  openblas_set_num_threads(1);
  testing_support::TemporaryFolder folder;
  EouModelBuilder models(StreamingChunkSize::ms160);
  models.on(80, 10).on(90, 11).on(100, 12).on(0, 1026).vocabulary({{10, "▁a"}, {11, "▁b"}, {12, "▁c"}});
  models.writeModelSet(folder.path());
  // Tones and pauses: 600 s in 100 ms buffers.
  std::vector<int> codes;
  for (int i = 0; codes.size() < 7500; ++i) codes.insert(codes.end(), {80, 80, 0, 90, 0, 100, 100, 0});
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
  for (auto _ : state) {
    tessaro::StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, false);
    manager.loadModels(folder.path());
    std::size_t heard = 0;
    manager.setPartialCallback([&](const std::string& text) { heard += text.size(); });
    double start = threadSeconds();
    for (const auto& buffer : buffers) manager.process(buffer);
    managerSeconds = threadSeconds() - start;
    benchmark::DoNotOptimize(heard);
    start = threadSeconds();
    for (std::int64_t k = 0; k < chunks; ++k) bare.run(audio.data() + k * 1280, 2);
    bareSeconds = threadSeconds() - start;
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["chunk_us"] = managerSeconds / static_cast<double>(chunks) * 1e6;
  state.counters["bare_chunk_us"] = bareSeconds / static_cast<double>(chunks) * 1e6;
  state.counters["chunk_over_bare"] = managerSeconds / bareSeconds;
  testing_support::recordGoal(state, "EouTenMinutes", "chunk_over_bare", testing_support::Goal::atMost, 1.5);
}
BENCHMARK(EouTenMinutes)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
