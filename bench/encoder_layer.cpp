// One encoder layer shaped like the 0.6-billion-parameter recogniser's (188 frames, width 1024,
// 8 heads of 128, feed-forward 4096 with SiLU, layer norms before attention and feed-forward;
// 4.88 GFLOP), built with the model writer and run as a prediction, on 1 and 4 threads:
//  - "layer_ms", the time of one prediction, and the layer's "GFLOPS": the main figures, read
//    against ONNX Runtime's on the same layer (peerLayerMilliseconds), which is no goal: it was
//    timed on another machine.
//  - "direct_over_layer": the same products as direct cblas_sgemm calls in the same program,
//    their time over the whole layer's: above 1 where the runtime's products (weights laid out
//    once at load) beat BLAS's, which lays them out on every call. The goal is at least 1.2 on
//    either thread count (1.7 on one thread and 2.4 on four on a busy eight-core AVX-512
//    machine): the layer keeps a clear lead over its bare products.
//  - "peak_GFLOPS", a large square sgemm measured in the same run.
// Each figure is the median of its calls.
//
// EncoderLayerAfterPause runs the layer on 4 threads as a product calls it: groups of three
// predictions with a pause before each group (0, 10, 50 and 300 ms, one case each), which
// lets the processors fall idle. "paused_ms" is the median per call of the groups after a
// pause, "back_to_back_ms" that of a group run straight after each of them, and
// "paused_over_back_to_back" their ratio: what a pause costs. The goal is at most 1.15 for the
// ratio; ONNX Runtime's medians with the same pauses (peerAfterPause) are for reading the
// times on that machine class.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/SecondsPerCall.hpp"

using namespace platform::ml;

namespace {

using testing_support::medianOf;
using testing_support::secondsOf;

constexpr std::int64_t frames = 188, width = 1024, heads = 8, headWidth = 128, hidden = 4096;

std::vector<float> randomValues(std::size_t count, float scale, unsigned seed) {
  return testing_support::uniformRandomValues(count, scale, seed);
}

struct Weights {
  std::vector<float> q, k, v, o, up, down;
  std::vector<float> qBias, kBias, vBias, oBias, upBias, downBias;
  Weights() {
    const float square = 1.0f / 32.0f, wide = 1.0f / 64.0f;
    q = randomValues(width * width, square, 1);
    k = randomValues(width * width, square, 2);
    v = randomValues(width * width, square, 3);
    o = randomValues(width * width, square, 4);
    up = randomValues(width * hidden, square, 5);
    down = randomValues(hidden * width, wide, 6);
    qBias = randomValues(width, 0.1f, 7);
    kBias = randomValues(width, 0.1f, 8);
    vBias = randomValues(width, 0.1f, 9);
    oBias = randomValues(width, 0.1f, 10);
    upBias = randomValues(hidden, 0.1f, 11);
    downBias = randomValues(width, 0.1f, 12);
  }
};

ModelWriter encoderLayer(const Weights& w) {
  ModelWriter writer;
  const std::vector<float> ones(width, 1.0f), zeros(width, 0.0f);
  auto f32 = MLMultiArrayDataType::float32;
  writer.input("x", f32, {frames, width})
      .constant("norm_scale", f32, {width}, ones)
      .constant("norm_offset", f32, {width}, zeros)
      .constant("wq", f32, {width, width}, w.q)
      .constant("wk", f32, {width, width}, w.k)
      .constant("wv", f32, {width, width}, w.v)
      .constant("wo", f32, {width, width}, w.o)
      .constant("w_up", f32, {width, hidden}, w.up)
      .constant("w_down", f32, {hidden, width}, w.down)
      .constant("bq", f32, {width}, w.qBias)
      .constant("bk", f32, {width}, w.kBias)
      .constant("bv", f32, {width}, w.vBias)
      .constant("bo", f32, {width}, w.oBias)
      .constant("b_up", f32, {hidden}, w.upBias)
      .constant("b_down", f32, {width}, w.downBias)
      .constant("scale", f32, {1}, {1.0f / std::sqrt(static_cast<float>(headWidth))})
      .op("layer_norm", {"x", "norm_scale", "norm_offset"}, {"n1"});
  for (const std::string name : {"q", "k", "v"}) {
    writer.op("matmul", {"n1", "w" + name, "b" + name}, {name})
        .op("reshape", {name}, {name + "_split"}, {{"shape", {frames, heads, headWidth}}})
        .op("transpose", {name + "_split"}, {name + "_heads"}, {{"perm", {1, 0, 2}}});
  }
  writer.op("matmul", {"q_heads", "k_heads"}, {"scores"}, {{"transpose_b", true}})
      .op("mul", {"scores", "scale"}, {"scaled"})
      .op("softmax", {"scaled"}, {"weights"})
      .op("matmul", {"weights", "v_heads"}, {"context_heads"})
      .op("transpose", {"context_heads"}, {"context_split"}, {{"perm", {1, 0, 2}}})
      .op("reshape", {"context_split"}, {"context"}, {{"shape", {frames, width}}})
      .op("matmul", {"context", "wo", "bo"}, {"attended"})
      .op("add", {"x", "attended"}, {"r1"})
      .op("layer_norm", {"r1", "norm_scale", "norm_offset"}, {"n2"})
      .op("matmul", {"n2", "w_up", "b_up"}, {"up"})
      .op("silu", {"up"}, {"gated"})
      .op("matmul", {"gated", "w_down", "b_down"}, {"down"})
      .op("add", {"r1", "down"}, {"y"})
      .output("y", f32, {frames, width});
  return writer;
}

void sgemm(bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
           std::int64_t ldb, float* c, std::int64_t ldc) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
              static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b, static_cast<int>(ldb), 0.0f, c, static_cast<int>(ldc));
}

// The layer's products alone, as direct calls: the four projections, the two feed-forward
// products and each head's scores and context, read in place through strides.
struct DirectProducts {
  std::vector<float> x = randomValues(frames * width, 1.0f, 20);
  std::vector<float> q = std::vector<float>(frames * width), k = q, v = q, context = q, attended = q, down = q;
  std::vector<float> scores = std::vector<float>(heads * frames * frames), up = std::vector<float>(frames * hidden);

  void run(const Weights& w) {
    sgemm(false, frames, width, width, x.data(), width, w.q.data(), width, q.data(), width);
    sgemm(false, frames, width, width, x.data(), width, w.k.data(), width, k.data(), width);
    sgemm(false, frames, width, width, x.data(), width, w.v.data(), width, v.data(), width);
    for (std::int64_t h = 0; h < heads; ++h) {
      float* s = scores.data() + h * frames * frames;
      sgemm(true, frames, frames, headWidth, q.data() + h * headWidth, width, k.data() + h * headWidth, width, s, frames);
      sgemm(false, frames, headWidth, frames, s, frames, v.data() + h * headWidth, width, context.data() + h * headWidth, width);
    }
    sgemm(false, frames, width, width, context.data(), width, w.o.data(), width, attended.data(), width);
    sgemm(false, frames, hidden, width, attended.data(), width, w.up.data(), hidden, up.data(), hidden);
    sgemm(false, frames, width, hidden, up.data(), hidden, w.down.data(), width, down.data(), width);
    benchmark::DoNotOptimize(down.data());
  }
};

// ONNX Runtime 1.31's CPU provider ran this same layer in 27.12 ms on one thread and 9.00 ms on
// four (medians of five runs interleaved with this benchmark on an idle machine, AMD EPYC with
// AVX-512; the same machine class read 28.85 and 10.49 ms on another day, and 37.2 and 14.7 ms
// when busier). On one thread the layer's six projections are 93% of its time and run at
// about 200 GFLOP/s, as do the peer's; a hand-written AVX-512 micro-kernel with its operands in
// cache peaks at about 220 on that machine. Printed beside ours as "peer_layer_ms".
constexpr double peerLayerMilliseconds[] = {27.12, 9.00};

constexpr double layerFlops = 2.0 * (4.0 * frames * width * width + 2.0 * frames * width * hidden +
                                     2.0 * heads * frames * frames * headWidth);

const Weights& layerWeights() {
  static const Weights weights;
  return weights;
}

// The layer written, loaded and ready to predict on `x`, its output computed into a backing
// made once.
class LayerModel {
 public:
  explicit LayerModel(const std::vector<float>& x)
      : model_(MLModel::load(encoderLayer(layerWeights()).writeCompiled(folder_.path(), "EncoderLayer"))),
        input_({{"x", MLMultiArray::fromFloats({frames, width}, x)}}) {
    options_.outputBackings["y"] = MLMultiArray::make({frames, width}, MLMultiArrayDataType::float32);
  }

  // One prediction's time.
  double seconds() {
    return secondsOf([&] { benchmark::DoNotOptimize(model_->prediction(input_, options_)); });
  }

 private:
  testing_support::TemporaryFolder folder_;
  std::shared_ptr<MLModel> model_;
  MLDictionaryFeatureProvider input_;
  MLPredictionOptions options_;
};

// ONNX Runtime 1.31's CPU provider on the same layer on 4 threads, in the same groups after
// the same pauses (0, 10, 50, 300 ms), median per call, measured on the machine class above
// interleaved with this benchmark. Printed beside ours as "peer_paused_ms".
struct PeerAfterPause {
  std::int64_t pauseMilliseconds;
  double milliseconds;
};
constexpr PeerAfterPause peerAfterPause[] = {{0, 8.9}, {10, 11.0}, {50, 10.6}, {300, 11.0}};

// Registered before EncoderLayer, whose direct calls on BLAS's own threads slow BLAS's
// single-threaded calls for the rest of the process.
void EncoderLayerAfterPause(benchmark::State& state) {
  platform::dsp::ComputeThreads::setCount(4);
  const auto pause = std::chrono::milliseconds(state.range(0));
  LayerModel layer(randomValues(frames * width, 1.0f, 20));
  std::vector<double> paused, backToBack;
  auto group = [&](std::vector<double>& times) {
    for (int i = 0; i < 3; ++i) times.push_back(layer.seconds());
  };
  group(backToBack);  // warms up
  backToBack.clear();
  for (auto _ : state) {
    std::this_thread::sleep_for(pause);
    group(paused);
    group(backToBack);
  }
  state.counters["paused_ms"] = medianOf(paused) * 1e3;
  state.counters["back_to_back_ms"] = medianOf(backToBack) * 1e3;
  state.counters["paused_over_back_to_back"] = medianOf(paused) / medianOf(backToBack);
  for (const auto& peer : peerAfterPause) {
    if (peer.pauseMilliseconds == pause.count()) state.counters["peer_paused_ms"] = peer.milliseconds;
  }
  const std::string label = "EncoderLayerAfterPause/" + std::to_string(pause.count()) + "ms";
  if (pause.count() > 0) {
    testing_support::recordGoal(state, label, "paused_over_back_to_back", testing_support::Goal::atMost, 1.15);
  }
  platform::dsp::ComputeThreads::setCount(1);
}
BENCHMARK(EncoderLayerAfterPause)->Arg(0)->Arg(10)->Arg(50)->Arg(300)->Iterations(15)->Unit(benchmark::kMillisecond);

void EncoderLayer(benchmark::State& state) {
  platform::dsp::ComputeThreads::setCount(static_cast<std::size_t>(state.range(0)));
  const Weights& weights = layerWeights();
  DirectProducts direct;
  LayerModel model(direct.x);
  constexpr int peakSide = 2048;
  std::vector<float> peakA = randomValues(peakSide * peakSide, 1.0f, 30), peakB = peakA, peakC(peakA.size());

  // The layer's calls come first, each figure the median of its calls. The direct calls run
  // on BLAS's own threads, as many as the layer's compute threads (the runtime keeps BLAS at
  // one thread for itself), and only afterwards: once BLAS has run on several threads, the
  // single-threaded BLAS calls the runtime makes from its compute threads are slower for the
  // rest of the process (the layer on 4 threads took about 18 ms after them and 10 ms before,
  // on this machine with OpenBLAS 0.3.21), which is none of the layer's own cost.
  const int threads = static_cast<int>(state.range(0));
  std::vector<double> layer, products, peak;
  auto predictions = [&] {
    for (int i = 0; i < 4; ++i) layer.push_back(model.seconds());
  };
  for (int i = 0; i < 2; ++i) predictions();
  layer.clear();
  for (auto _ : state) predictions();
  openblas_set_num_threads(threads);
  for (int i = 0; i < 2 + static_cast<int>(state.iterations()); ++i) {
    for (int j = 0; j < 4; ++j) products.push_back(secondsOf([&] { direct.run(weights); }));
    peak.push_back(secondsOf([&] {
      sgemm(false, peakSide, peakSide, peakSide, peakA.data(), peakSide, peakB.data(), peakSide, peakC.data(), peakSide);
    }));
  }
  openblas_set_num_threads(1);
  products.erase(products.begin(), products.begin() + 8);  // the first two rounds warm up
  peak.erase(peak.begin(), peak.begin() + 2);
  const double layerSeconds = medianOf(layer), productSeconds = medianOf(products);
  state.counters["layer_ms"] = layerSeconds * 1e3;
  state.counters["direct_ms"] = productSeconds * 1e3;
  state.counters["direct_over_layer"] = productSeconds / layerSeconds;
  state.counters["GFLOPS"] = layerFlops / layerSeconds / 1e9;
  state.counters["peak_GFLOPS"] = 2.0 * peakSide * peakSide * double(peakSide) / medianOf(peak) / 1e9;
  state.counters["peer_layer_ms"] = peerLayerMilliseconds[threads == 1 ? 0 : 1];
  testing_support::recordGoal(state, "EncoderLayer/" + std::to_string(threads), "direct_over_layer",
                              testing_support::Goal::atLeast, 1.2);
  platform::dsp::ComputeThreads::setCount(1);
}
BENCHMARK(EncoderLayer)->Arg(1)->Arg(4)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
