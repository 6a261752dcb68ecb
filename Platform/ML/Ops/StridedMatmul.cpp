// matmul over operands and a result read and written in place through strides, for the graph
// planner's folds (see StridedMatmul.hpp).
#include "Platform/ML/Ops/StridedMatmul.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/DSP/MatrixProduct.hpp"
#include "Platform/DSP/VectorOps.hpp"
#include "Platform/ML/ModelDefinition.hpp"
#include "Platform/ML/Ops/OpSupport.hpp"

namespace platform::ml::ops {

namespace {

// Where each batch's matrix of a rank-2 or rank-3 tensor starts, and its row stride.
struct StridedMatmulWalk {
  // Both distances are in floats, as they are added to float pointers and passed to gemm as row
  // strides.
  std::int64_t batchStride;
  std::int64_t rowStride;
};

// For shape [8, 10, 64], the dense layout puts matrices 640 floats apart and rows 64 apart. Heads
// first, the next head starts 64 floats on and a head's rows lie 8 x 64 = 512 apart. A shared
// operand gets batch stride 0, so each batch rereads the same matrix.
StridedMatmulWalk stridedMatmulWalk(const Shape& shape, bool headsFirst, bool shared, const char* what) {
  const std::int64_t rows = shape[shape.size() - 2], columns = shape.back();
  if (!headsFirst) return {shared ? 0 : rows * columns, columns};
  if (shape.size() != 3) throw OpError(std::string("matmul: ") + what + " read heads first must have rank 3, got " + describe(shape));
  return {columns, shape[0] * columns};
}

}  // namespace

OpPlan stridedMatmulPlan(const std::vector<Shape>& in, const OpAttributes& attributes, const MatmulLayout& layout) {
  // Comes first because it throws on inputs that do not fit, and the shape arithmetic below relies
  // on their ranks.
  const auto g = matmulGeometry(in, attributes);
  const bool ta = attributes.flag("transpose_a", false);
  const bool tb = attributes.flag("transpose_b", false);
  Shape out(in[0].begin(), in[0].end() - 2);
  out.push_back(g.m);
  out.push_back(g.n);
  const auto walkA = stridedMatmulWalk(in[0], layout.headsFirstA, false, "operand A");
  const auto walkB = stridedMatmulWalk(in[1], layout.headsFirstB, g.sharedB, "operand B");
  const auto walkC = stridedMatmulWalk(out, layout.headsFirstC, false, "the result");
  const float alpha = layout.alpha;
  const bool silu = layout.silu;
  return single(checkedShape(out, "matmul"), [=](const OpCall& call) {
    const float* a = call.inputs[0]->data();
    const float* b = call.inputs[1]->data();
    float* c = call.outputs[0]->data();
    const float* bias = call.inputs.size() == 3 ? call.inputs[2]->data() : nullptr;
    const auto transpose = [](bool flag) { return flag ? dsp::Transpose::transpose : dsp::Transpose::none; };
    auto size = [](std::int64_t value) { return static_cast<std::size_t>(value); };
    // Batches (attention heads) go to the compute threads whole, as matmul's do.
    const double work = 2.0 * static_cast<double>(g.m) * static_cast<double>(g.n) * static_cast<double>(g.k);
    // Sets how many batches make a part worth about 2e6 operations: m = n = k = 50 is 250,000 per
    // batch, so the grain is 8. The floor of 1.0 avoids dividing by zero when a dimension is 0.
    const auto grain = static_cast<std::int64_t>(std::ceil(2e6 / std::max(work, 1.0)));
    dsp::ComputeThreads::split(g.batch, grain, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) {
        float* to = c + i * walkC.batchStride;
        // The bias is laid into the result first and gemm then adds to it with a beta of 1. Alpha
        // therefore scales the product but not the bias. Without a bias, beta 0 overwrites the
        // result.
        if (bias) presetRows(bias, g.m, g.n, to, walkC.rowStride);
        dsp::gemm(transpose(ta), transpose(tb), size(g.m), size(g.n), size(g.k), alpha, a + i * walkA.batchStride,
                  size(walkA.rowStride), b + i * walkB.batchStride, size(walkB.rowStride), bias ? 1.0f : 0.0f, to,
                  size(walkC.rowStride));
        if (!silu) continue;
        // Goes row by row because, in a heads-first result, the floats between two rows belong to
        // other heads, possibly being written by other threads.
        for (std::int64_t row = 0; row < g.m; ++row) dsp::silu(to + row * walkC.rowStride, to + row * walkC.rowStride, size(g.n));
      }
    });
  });
}

}  // namespace platform::ml::ops
