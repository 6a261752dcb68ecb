// Text-to-speech synthesis with scripted models (tests/support/PocketTtsModelBuilder):
//  - "loop": time per frame of the synthesis loop (the difference between a chunk that runs to
//    its frame limit and the same chunk ended early, so the pre-fill cancels out) against its
//    ten predictions made bare on prebuilt inputs: one flowlm_step, eight flow_decoder, one
//    mimi_decoder_v2.
//  - "prefill": pre-fill time per conditioning token against one bare cond_step prediction.
//  The bare cache steps write their new caches into arrays given as output backings, as the
//  pipeline does with the caches each step replaced.
//  Both in two model sizes (argument real_size):
//    trivial (0): the scripted models' few ops, so the difference is the pipeline's own fixed
//      cost: "overhead_us_per_frame" (goal: at most 600 us) and "overhead_us_per_token" (goal:
//      at most 300 us). Each cache step, bare or not, copies its six 4 MiB caches into the new
//      ones it returns (the caller's state keeps its old arrays until it takes the new), so
//      both sides are mostly memory traffic, whose speed follows the neighbours' on a shared
//      machine: these figures wander by a few hundred microseconds and can read below zero;
//    real-size (1): the models also carry matrix work of the real networks' size (our estimate
//      from the usual architecture of these roles; the model card gives no operation counts),
//      and "loop_over_bare" and "prefill_over_bare" weigh the pipeline against it (goal: at
//      most 1.1 each):
//      - cond_step and flowlm_step: one token through a transformer of 6 layers 1024 wide (as
//        the caches show) with a 4096-wide feed-forward: 12 products of 1024 x 1024 per layer
//        plus attention over at most 512 cached positions: 1 row x 1024 wide x 75 layers,
//        about 157 MFLOP per step;
//      - flow_decoder: a residual MLP of 6 blocks 512 wide conditioned on the transformer
//        output (projections of the condition and time, each block's modulation and two
//        products): 1 row x 512 wide x 36 layers, about 19 MFLOP per Euler step;
//      - mimi_decoder_v2: the codec decoder, a 2-layer transformer of 512 and a convolutional
//        upsampler from 25 Hz to 24 kHz with residual units (about 4.4 GFLOP per audio second
//        by the usual codec decoder's count), 150 rows x 256 wide x 18 layers, about 354 MFLOP
//        per 80 ms frame.
//    In thread CPU time (the synthesis runs on the calling thread), the quickest of several
//    alternating passes of each.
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
#include <functional>
#include <map>
#include <string>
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
#include "tests/support/BenchGoal.hpp"
#include "tests/support/ModelWork.hpp"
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

// Prediction options that have a step write its six new caches into arrays of its own, as the
// synthesis does with the caches the step before replaced: no fresh 24 MiB per step.
platform::ml::MLPredictionOptions cacheBackings(const synth::LayerOutputNames& names) {
  const auto spare = synth::emptyKVCacheState();
  platform::ml::MLPredictionOptions options;
  for (std::size_t i = 0; i < spare.caches.size(); ++i) options.outputBackings.emplace(names.cacheKeys[i], spare.caches[i]);
  return options;
}

// The quickest of `rounds` passes of each body, in thread CPU seconds, after one untimed pass of
// each: the passes alternate, so every body sees the machine's load of the moment, and the
// quickest pass is the one least disturbed by other work on a shared machine (whose memory
// traffic slows the cache copies of these models as much as their products).
std::vector<double> quickest(int rounds, const std::vector<std::function<void()>>& bodies) {
  std::vector<double> best(bodies.size(), 1e9);
  for (const auto& body : bodies) body();
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < bodies.size(); ++i) best[i] = std::min(best[i], testing_support::threadSecondsPerCall(1, bodies[i], 0));
  }
  return best;
}

// A pipeline step set against its bare predictions, per `unit` (frame, token).
struct StepFigures {
  std::string benchmark, step, unit;
  double overheadBoundUs;  // the trivial case's goal
};

// The counters of a step, and its goal: with real-size models the pipeline at most 1.1 x its
// bare predictions, with trivial ones its fixed cost per unit at most the bound.
void reportAgainstBare(benchmark::State& state, const StepFigures& figures, bool realSize, double pipeline, double bare) {
  state.counters[figures.step + "_ms_per_" + figures.unit] = pipeline * 1e3;
  state.counters["bare_ms_per_" + figures.unit] = bare * 1e3;
  state.counters[figures.step + "_over_bare"] = pipeline / bare;
  state.counters["overhead_us_per_" + figures.unit] = (pipeline - bare) * 1e6;
  if (realSize) {
    testing_support::recordGoal(state, figures.benchmark + "/real-size", figures.step + "_over_bare", testing_support::Goal::atMost, 1.1);
  } else {
    testing_support::recordGoal(state, figures.benchmark + "/trivial", "overhead_us_per_" + figures.unit, testing_support::Goal::atMost,
                                figures.overheadBoundUs);
  }
}

// Our estimate of the real networks' work per prediction (see the header).
constexpr testing_support::ModelWork condStepWork{1, 1024, 75}, flowLmWork{1, 1024, 75}, flowDecoderWork{1, 512, 36},
    mimiWork{150, 256, 18};

// A loaded store over a scripted repository whose end-of-speech logit rises at `eosPosition`,
// with models of real-size work or none.
struct Synthesis {
  testing_support::TemporaryHome home;
  tessaro::PocketTtsModelStore store;

  explicit Synthesis(std::int64_t eosPosition, bool realSize = false) {
    scripted::FlowLmScript flowLm;
    flowLm.logitByPosition = scripted::logitsFrom(eosPosition);
    scripted::FlowDecoderScript flowDecoder;
    scripted::MimiDecoderScript mimi;
    testing_support::ModelWork condStep;
    if (realSize) {
      flowLm.work = flowLmWork;
      flowDecoder.work = flowDecoderWork;
      mimi.work = mimiWork;
      condStep = condStepWork;
    }
    scripted::writeSynthesisRepository(repoFolder(home), flowLm, flowDecoder, mimi, condStep);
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
  const bool realSize = state.range(0) != 0;
  Synthesis full(scripted::cachePositions, realSize);  // never ends: 112 frames
  Synthesis early(0, realSize);                        // ends at step 0: 3 frames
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
  const auto lmOptions = cacheBackings(synth::FlowLMStepKeys);
  const platform::ml::MLDictionaryFeatureProvider decoderProvider(Features{
      {"transformer_out", MLFeatureValue(MLMultiArray::make({1, 1024}, platform::ml::MLMultiArrayDataType::float32))},
      {"latent", MLFeatureValue(MLMultiArray::make({1, 32}, platform::ml::MLMultiArrayDataType::float32))},
      {"s", MLFeatureValue(MLMultiArray::make({1, 1}, platform::ml::MLMultiArrayDataType::float32))},
      {"t", MLFeatureValue(MLMultiArray::make({1, 1}, platform::ml::MLMultiArrayDataType::float32))}});
  Features mimiInputs{{"latent", MLFeatureValue(MLMultiArray::make({1, 32}, platform::ml::MLMultiArrayDataType::float32))}};
  for (const auto& [name, tensor] : synth::loadMimiInitialState(repoFolder(full.home)).tensors) mimiInputs.emplace(name, MLFeatureValue(tensor));
  const platform::ml::MLDictionaryFeatureProvider mimiProvider(mimiInputs);

  // Rounds of the three passes, each kept at its quickest (see quickest()).
  const auto frame = [&] {
    benchmark::DoNotOptimize(flowlm->prediction(lmProvider, lmOptions));
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(decoder->prediction(decoderProvider));
    benchmark::DoNotOptimize(mimi->prediction(mimiProvider));
  };
  double loop = 0, bare = 0;
  for (auto _ : state) {
    const auto seconds = quickest(realSize ? 2 : 5, {[&] { benchmark::DoNotOptimize(full.run(chunk)); },
                                                     [&] { benchmark::DoNotOptimize(early.run(chunk)); },
                                                     [&] { for (int i = 0; i < 10; ++i) frame(); }});
    loop = (seconds[0] - seconds[1]) / static_cast<double>(fullFrames - earlyFrames);
    bare = seconds[2] / 10;
  }
  reportAgainstBare(state, {"LoopPerFrame", "loop", "frame", 600}, realSize, loop, bare);
}
BENCHMARK(BM_LoopPerFrame)->ArgName("real_size")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PrefillPerToken(benchmark::State& state) {
  const bool realSize = state.range(0) != 0;
  Synthesis synthesis(scripted::cachePositions, realSize);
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
  const auto options = cacheBackings(synth::CondStepKeys);
  double perToken = 0, bare = 0;
  for (auto _ : state) {
    const auto seconds = quickest(realSize ? 3 : 5, {
        [&] { benchmark::DoNotOptimize(synth::prefillKVCache(voice, tokens, *condStep)); },
        [&] { for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(condStep->prediction(provider, options)); }});
    perToken = seconds[0] / 145.0;
    bare = seconds[1] / 20;
  }
  reportAgainstBare(state, {"PrefillPerToken", "prefill", "token", 300}, realSize, perToken, bare);
}
BENCHMARK(BM_PrefillPerToken)->ArgName("real_size")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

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
