// Text-to-speech synthesis with scripted models (tests/support/PocketTtsModelBuilder):
//  - "loop": time per frame of the synthesis loop (the difference between a chunk that runs to
//    its frame limit and the same chunk ended early, so the pre-fill cancels out) against its
//    ten predictions made bare on prebuilt inputs: one flowlm_step, eight flow_decoder, one
//    mimi_decoder_v2. Goal: overhead (loop - bare) / bare <= 0.5.
//  - "prefill": pre-fill time per conditioning token against one bare cond_step prediction.
//    Goal <= 1.2x.
//  - "new_cache": a fresh KVCacheState against allocating and zeroing 24 MiB. Goal <= 1.5x.
//  - "post": 60 s at 24 kHz through the high-pass (goal <= 1.5x), the de-esser (<= 2x) and the
//    de-essing chain (<= 3.5x) against a bare one-pole loop y = a y + x on the same samples;
//    real-time factors reported.
//  - "rss": the process's peak resident memory after a ten-chunk synthesis against the peak
//    after a one-chunk one: one cache state is live at a time, so it grows by the audio only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/KVCacheState.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/MimiState.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/TextChunking.hpp"
#include "Tessaro/TTS/Shared/AudioPostProcessor.hpp"
#include "tests/support/PeakResident.hpp"
#include "tests/support/PocketTtsModelBuilder.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

namespace fs = std::filesystem;
namespace synth = tessaro::PocketTtsSynthesizer;
namespace scripted = testing_support::pocket_tts::scripted;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using Features = std::map<std::string, MLFeatureValue>;

const std::string chunk = "hello world, the world is a hello.";  // 112 frames at most

fs::path repoFolder(const testing_support::TemporaryHome& home) {
  return home.path() / ".cache" / "tessaro" / "Models" / "pocket-tts";
}

// A loaded store over a scripted repository whose end-of-speech logit rises at `eosPosition`.
struct Synthesis {
  testing_support::TemporaryHome home;
  tessaro::PocketTtsModelStore store;

  explicit Synthesis(std::int64_t eosPosition) {
    scripted::writeSynthesisRepository(repoFolder(home), {.logitByPosition = scripted::logitsFrom(eosPosition)});
    store.loadIfNeeded();
  }
  std::shared_ptr<MLModel> model(const std::string& name) const {
    return MLModel::load(repoFolder(home) / (name + ".mlmodelc"));
  }
  synth::SynthesisResult run(const std::string& text) {
    return synth::withModelStore(store, [&] { return synth::synthesize(text, "alba", 0.7f, 1, false); });
  }
};

void BM_LoopPerFrame(benchmark::State& state) {
  Synthesis full(scripted::cachePositions);  // never ends: 112 frames
  Synthesis early(0);                        // ends at step 0: 3 frames
  const auto fullFrames = full.run(chunk).frameCount;
  const auto earlyFrames = early.run(chunk).frameCount;

  // The ten predictions of a frame on inputs built once.
  auto kv = synth::emptyKVCacheState();
  const auto flowlm = full.model("flowlm_step");
  const auto decoder = full.model("flow_decoder");
  const auto mimi = full.model("mimi_decoder_v2");
  Features lmInputs{{"sequence", MLFeatureValue(synth::createNaNSequence())},
                    {"bos_emb", MLFeatureValue(synth::createBosEmbedding(std::vector<float>(32)))}};
  for (int i = 0; i < 6; ++i) {
    lmInputs.emplace("cache" + std::to_string(i), MLFeatureValue(kv.caches[i]));
    lmInputs.emplace("position" + std::to_string(i), MLFeatureValue(kv.positions[i]));
  }
  const platform::ml::MLDictionaryFeatureProvider lmProvider(lmInputs);
  const platform::ml::MLDictionaryFeatureProvider decoderProvider(Features{
      {"transformer_out", MLFeatureValue(MLMultiArray::make({1, 1024}, platform::ml::MLMultiArrayDataType::float32))},
      {"latent", MLFeatureValue(MLMultiArray::make({1, 32}, platform::ml::MLMultiArrayDataType::float32))},
      {"s", MLFeatureValue(MLMultiArray::make({1, 1}, platform::ml::MLMultiArrayDataType::float32))},
      {"t", MLFeatureValue(MLMultiArray::make({1, 1}, platform::ml::MLMultiArrayDataType::float32))}});
  Features mimiInputs{{"latent", MLFeatureValue(MLMultiArray::make({1, 32}, platform::ml::MLMultiArrayDataType::float32))}};
  for (const auto& [name, tensor] : synth::loadMimiInitialState(repoFolder(full.home)).tensors) mimiInputs.emplace(name, MLFeatureValue(tensor));
  const platform::ml::MLDictionaryFeatureProvider mimiProvider(mimiInputs);

  double loop = 0, bare = 0;
  for (auto _ : state) {
    const double fullSeconds = testing_support::secondsPerCall(2, [&] { benchmark::DoNotOptimize(full.run(chunk)); });
    const double earlySeconds = testing_support::secondsPerCall(2, [&] { benchmark::DoNotOptimize(early.run(chunk)); });
    loop = (fullSeconds - earlySeconds) / static_cast<double>(fullFrames - earlyFrames);
    bare = testing_support::secondsPerCall(20, [&] {
      benchmark::DoNotOptimize(flowlm->prediction(lmProvider));
      for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(decoder->prediction(decoderProvider));
      benchmark::DoNotOptimize(mimi->prediction(mimiProvider));
    });
  }
  state.counters["loop_ms_per_frame"] = loop * 1e3;
  state.counters["bare_ms_per_frame"] = bare * 1e3;
  state.counters["overhead_over_bare"] = (loop - bare) / bare;
}
BENCHMARK(BM_LoopPerFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PrefillPerToken(benchmark::State& state) {
  Synthesis synthesis(scripted::cachePositions);
  const auto condStep = synthesis.model("cond_step");
  const tessaro::PocketTtsVoiceData voice{std::vector<float>(125 * 1024, 0.1f), 125};
  const std::vector<std::vector<float>> tokens(20, std::vector<float>(1024, 0.2f));
  auto kv = synth::emptyKVCacheState();
  Features inputs{{"conditioning", MLFeatureValue(MLMultiArray::make({1, 1, 1024}, platform::ml::MLMultiArrayDataType::float32))}};
  for (int i = 0; i < 6; ++i) {
    inputs.emplace("cache" + std::to_string(i), MLFeatureValue(kv.caches[i]));
    inputs.emplace("position" + std::to_string(i), MLFeatureValue(kv.positions[i]));
  }
  const platform::ml::MLDictionaryFeatureProvider provider(inputs);
  double perToken = 0, bare = 0;
  for (auto _ : state) {
    perToken = testing_support::secondsPerCall(2, [&] { benchmark::DoNotOptimize(synth::prefillKVCache(voice, tokens, *condStep)); }) / 145.0;
    bare = testing_support::secondsPerCall(100, [&] { benchmark::DoNotOptimize(condStep->prediction(provider)); });
  }
  state.counters["prefill_ms_per_token"] = perToken * 1e3;
  state.counters["bare_cond_step_ms"] = bare * 1e3;
  state.counters["prefill_over_bare"] = perToken / bare;
}
BENCHMARK(BM_PrefillPerToken)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NewCacheState(benchmark::State& state) {
  double made = 0, bare = 0;
  for (auto _ : state) {
    made = testing_support::secondsPerCall(50, [] { benchmark::DoNotOptimize(synth::emptyKVCacheState()); });
    bare = testing_support::secondsPerCall(50, [] {
      std::vector<void*> blocks;
      for (int i = 0; i < 6; ++i) {
        void* block = std::malloc(std::size_t{4} << 20);
        std::memset(block, 0, std::size_t{4} << 20);
        benchmark::DoNotOptimize(block);
        blocks.push_back(block);
      }
      for (void* block : blocks) std::free(block);
    });
  }
  state.counters["new_state_ms"] = made * 1e3;
  state.counters["alloc_zero_24MiB_ms"] = bare * 1e3;
  state.counters["state_over_bare"] = made / bare;
}
BENCHMARK(BM_NewCacheState)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PostProcessing(benchmark::State& state) {
  std::vector<float> audio(24000 * 60);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>((i * 7919) % 2001) / 1000.0f - 1.0f;
  std::vector<float> work;
  // CPU seconds of this thread per pass (best of 5 rounds of 4), so time lost to other
  // processes on a busy machine does not count.
  const auto time = [&](auto&& filter) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
      const double start = testing_support::threadSeconds();
      for (int i = 0; i < 4; ++i) {
        work = audio;
        filter(work);
        benchmark::DoNotOptimize(work.data());
      }
      best = std::min(best, (testing_support::threadSeconds() - start) / 4);
    }
    return best;
  };
  namespace post = tessaro::AudioPostProcessor;
  double bare = 0, highPass = 0, deEss = 0, chain = 0, copy = 0;
  for (auto _ : state) {
    copy = time([](std::vector<float>&) {});
    bare = time([](std::vector<float>& x) {
      float y = 0.0f;
      const float a = 0.979486f;
      for (float& value : x) value = y = a * y + value;
    });
    highPass = time([](std::vector<float>& x) { post::removeRumble(x, 24000.0f, 80.0f); });
    deEss = time([](std::vector<float>& x) { post::deEss(x, 24000.0f, 6000.0f, -3.0f); });
    chain = time([](std::vector<float>& x) { post::applyTtsPostProcessing(x, 24000.0f, -3.0f, false); });
  }
  const auto net = [&](double seconds) { return seconds - copy; };
  state.counters["bare_one_pole_ms"] = net(bare) * 1e3;
  state.counters["high_pass_over_bare"] = net(highPass) / net(bare);
  state.counters["de_ess_over_bare"] = net(deEss) / net(bare);
  state.counters["chain_over_bare"] = net(chain) / net(bare);
  state.counters["chain_real_time_factor"] = net(chain) / 60.0;
}
BENCHMARK(BM_PostProcessing)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PeakMemoryOverTenChunks(benchmark::State& state) {
  Synthesis synthesis(0);  // every chunk ends early: the chunks' caches dominate, not the audio
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "the cat sat on the mat with a hat and the world. ";
  double one = 0, all = 0, audioMiB = 0;
  std::int64_t chunks = 0;
  for (auto _ : state) {
    synthesis.run(chunk);
    one = testing_support::peakResidentMiB();
    const auto result = synthesis.run(ten);
    all = testing_support::peakResidentMiB();
    audioMiB = static_cast<double>(result.samples.size() * 4 + result.audio.size()) / (1024.0 * 1024.0);
    chunks = static_cast<std::int64_t>(synth::chunkText(ten, synthesis.store.constants()->tokenizer, 50).size());
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["peak_one_chunk_MiB"] = one;
  state.counters["peak_ten_chunks_MiB"] = all;
  state.counters["growth_MiB"] = all - one;
  state.counters["audio_MiB"] = audioMiB;
}
BENCHMARK(BM_PeakMemoryOverTenChunks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
