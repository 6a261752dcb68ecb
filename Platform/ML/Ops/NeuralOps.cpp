// Network layers: matmul, conv1d, an LSTM cell and layer norm, their products through
// Platform/DSP's BLAS wrapper.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/DSP/MatrixProduct.hpp"
#include "Platform/DSP/PackedMatrix.hpp"
#include "Platform/DSP/VectorOps.hpp"
#include "Platform/ML/ModelDefinition.hpp"
#include "Platform/ML/Ops/OpSupport.hpp"
#include "Platform/ML/Ops/StridedMatmul.hpp"

namespace platform::ml {

void ops::gemm(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
               std::int64_t lda, const float* b, std::int64_t ldb, float* c, std::int64_t ldc, float beta) {
  using dsp::Transpose;
  auto size = [](std::int64_t value) { return static_cast<std::size_t>(value); };
  dsp::gemm(transposeA ? Transpose::transpose : Transpose::none, transposeB ? Transpose::transpose : Transpose::none,
            size(m), size(n), size(k), 1.0f, a, size(lda), b, size(ldb), beta, c, size(ldc));
}

void ops::gemm(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
               const float* b, float* c, float beta) {
  gemm(transposeA, transposeB, m, n, k, a, transposeA ? m : k, b, transposeB ? k : n, c, n, beta);
}

void ops::presetRows(const float* bias, std::int64_t rows, std::int64_t n, float* c, std::int64_t ldc) {
  for (std::int64_t row = 0; row < rows; ++row) {
    float* to = c + row * ldc;
    if (bias) std::memcpy(to, bias, static_cast<std::size_t>(n) * sizeof(float));
    else std::fill(to, to + n, 0.0f);
  }
}

// matmul: inputs A [..., M, K] and B [K, N] or [..., K, N] with A's batch dimensions, and an
// optional bias [N]; attributes "transpose_a" and "transpose_b" read A or B as stored
// transposed ([..., K, M], [..., N, K]). Output [..., M, N].
ops::MatmulGeometry ops::matmulGeometry(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const Shape& a = in[0];
  const Shape& b = in[1];
  if (a.size() < 2 || b.size() < 2) throw OpError("matmul: operands need rank 2 or more, got " + describe(a) + " and " + describe(b));
  const bool ta = attributes.flag("transpose_a", false);
  const bool tb = attributes.flag("transpose_b", false);
  const std::int64_t m = ta ? a[a.size() - 1] : a[a.size() - 2];
  const std::int64_t k = ta ? a[a.size() - 2] : a[a.size() - 1];
  const std::int64_t kb = tb ? b[b.size() - 1] : b[b.size() - 2];
  const std::int64_t n = tb ? b[b.size() - 2] : b[b.size() - 1];
  if (k != kb) throw OpError("matmul: inner sizes of " + describe(a) + " and " + describe(b) + " differ");
  const bool sharedB = b.size() == 2;
  if (!sharedB && !std::equal(a.begin(), a.end() - 2, b.begin(), b.end() - 2)) {
    throw OpError("matmul: batch dimensions of " + describe(a) + " and " + describe(b) + " differ");
  }
  if (in.size() == 3 && in[2] != Shape{n}) throw OpError("matmul: bias must be [" + std::to_string(n) + "], got " + describe(in[2]));
  const std::int64_t batch = elementCount(Shape(a.begin(), a.end() - 2));
  return {batch, m, n, k, sharedB};
}

namespace {

using ops::gemm;
using ops::matmulGeometry;

// A matmul whose B is a constant matrix (rank 2) and whose bias, if any, is a constant too, A
// read as stored: B and the bias laid out once for the product kernel (PackedMatrix). Every
// plan of the op multiplies through it, so it stands in for B and the bias: their own copies
// are released once nothing else reads them.
struct PackedMatmul : OpPreparation {
  dsp::PackedMatrix weights;
  bool biased;
  PackedMatmul(bool transposeB, std::int64_t k, std::int64_t n, const float* b, std::int64_t ldb, const float* bias)
      : weights(transposeB ? dsp::Transpose::transpose : dsp::Transpose::none, static_cast<std::size_t>(k),
                static_cast<std::size_t>(n), b, static_cast<std::size_t>(ldb), bias),
        biased(bias != nullptr) {}
  std::vector<std::size_t> standsInFor() const override { return biased ? std::vector<std::size_t>{1, 2} : std::vector<std::size_t>{1}; }
};

std::shared_ptr<const OpPreparation> matmulPrepare(const std::vector<Shape>& in, const std::vector<const float*>& constants,
                                                   const OpAttributes& attributes) {
  const bool biased = in.size() == 3;
  if (!constants[1] || in[1].size() != 2 || (biased && !constants[2]) || attributes.flag("transpose_a", false)) return nullptr;
  const bool tb = attributes.flag("transpose_b", false);
  const std::int64_t n = tb ? in[1][0] : in[1][1];
  if (biased && in[2] != Shape{n}) return nullptr;  // the plan says what is wrong
  return std::make_shared<PackedMatmul>(tb, tb ? in[1][1] : in[1][0], n, constants[1], in[1][1], biased ? constants[2] : nullptr);
}

// One product over all of A's rows through the packed weights, the bias added (and SiLU
// applied) as the result is written; one row too, since B and the bias may be read nowhere
// else.
OpKernel packedMatmulKernel(const PackedMatmul& packed, std::int64_t rows, dsp::PackedMatrix::Activation activation) {
  return [&weights = packed.weights, rows, activation](const OpCall& call) {
    if (rows == 0) return;
    weights.multiply(call.inputs[0]->data(), static_cast<std::size_t>(rows), weights.rows(), call.outputs[0]->data(),
                     weights.columns(), activation);
  };
}

// matmul's plan; with `silu`, the result goes through SiLU (a silu folded into the product).
OpPlan matmulPlan(const std::vector<Shape>& in, const OpAttributes& attributes, bool silu) {
  const auto g = matmulGeometry(in, attributes);
  Shape out(in[0].begin(), in[0].end() - 2);
  out.push_back(g.m);
  out.push_back(g.n);
  if (const auto* packed = dynamic_cast<const PackedMatmul*>(attributes.prepared())) {
    using Activation = dsp::PackedMatrix::Activation;
    return ops::single(ops::checkedShape(out, "matmul"),
                       packedMatmulKernel(*packed, g.batch * g.m, silu ? Activation::silu : Activation::none));
  }
  const bool ta = attributes.flag("transpose_a", false);
  const bool tb = attributes.flag("transpose_b", false);
  return ops::single(ops::checkedShape(out, "matmul"), [g, ta, tb, silu](const OpCall& call) {
    const float* a = call.inputs[0]->data();
    const float* b = call.inputs[1]->data();
    float* c = call.outputs[0]->data();
    // The bias is laid in the result first and the product added onto it.
    const bool biased = call.inputs.size() == 3;
    if (biased) ops::presetRows(call.inputs[2]->data(), g.batch * g.m, g.n, c, g.n);
    const float beta = biased ? 1.0f : 0.0f;
    if (g.sharedB && !ta) {
      gemm(false, tb, g.batch * g.m, g.n, g.k, a, b, c, beta);  // one call over all batch rows
    } else {
      // Batches (attention heads) go to the compute threads whole: each head's product is too
      // small to be worth cutting up, and the products inside a part run on its thread.
      const double work = 2.0 * static_cast<double>(g.m) * static_cast<double>(g.n) * static_cast<double>(g.k);
      const auto grain = static_cast<std::int64_t>(std::ceil(2e6 / std::max(work, 1.0)));
      dsp::ComputeThreads::split(g.batch, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
          gemm(ta, tb, g.m, g.n, g.k, a + i * g.m * g.k, g.sharedB ? b : b + i * g.k * g.n, c + i * g.m * g.n, beta);
        }
      });
    }
    if (!silu) return;
    ops::forRows(g.batch * g.m, g.n, [&](std::int64_t begin, std::int64_t end) {
      dsp::silu(c + begin * g.n, c + begin * g.n, static_cast<std::size_t>((end - begin) * g.n));
    });
  });
}

}  // namespace

OpPlan ops::foldedMatmulPlan(const std::vector<Shape>& in, const OpAttributes& attributes, const MatmulLayout& layout) {
  return layout.strided() ? stridedMatmulPlan(in, attributes, layout) : matmulPlan(in, attributes, layout.silu);
}

namespace {

// conv1d: inputs x [N, Cin, L], weight [Cout, Cin / groups, K], optional bias [Cout];
// attributes "stride" (1), "dilation" (1), "padding" [left, right] (zeros, default [0, 0]),
// "groups" (1). Output [N, Cout, Lout], Lout = (L + left + right - dilation (K - 1) - 1) / stride + 1.
struct ConvGeometry {
  std::int64_t batch, inChannels, length, outChannels, kernel, stride, dilation, left, groups, outLength;
};

ConvGeometry convGeometry(const std::vector<Shape>& in, const OpAttributes& attributes) {
  ops::requireRank(in[0], 3, "conv1d input");
  ops::requireRank(in[1], 3, "conv1d weight");
  ConvGeometry g{};
  g.batch = in[0][0];
  g.inChannels = in[0][1];
  g.length = in[0][2];
  g.outChannels = in[1][0];
  g.kernel = in[1][2];
  g.stride = attributes.integer("stride", 1);
  g.dilation = attributes.integer("dilation", 1);
  g.groups = attributes.integer("groups", 1);
  const auto padding = attributes.integers("padding", {0, 0});
  if (padding.size() != 2 || padding[0] < 0 || padding[1] < 0) throw OpError("conv1d: \"padding\" must be [left, right] >= 0");
  if (g.stride < 1 || g.dilation < 1 || g.groups < 1 || g.kernel < 1) throw OpError("conv1d: stride, dilation, groups and kernel must be positive");
  if (g.inChannels % g.groups != 0 || g.outChannels % g.groups != 0 || in[1][1] != g.inChannels / g.groups) {
    throw OpError("conv1d: weight " + describe(in[1]) + " does not fit input " + describe(in[0]) + " in " +
                  std::to_string(g.groups) + " groups");
  }
  if (in.size() == 3 && in[2] != Shape{g.outChannels}) throw OpError("conv1d: bias must be [" + std::to_string(g.outChannels) + "]");
  constexpr std::int64_t limit = std::int64_t{1} << 31;
  if (padding[0] > limit || padding[1] > limit || g.dilation > limit || g.kernel > limit) throw OpError("conv1d: sizes too large");
  g.left = padding[0];
  const std::int64_t span = g.dilation * (g.kernel - 1) + 1;
  const std::int64_t padded = g.length + padding[0] + padding[1];
  if (padded < span) throw OpError("conv1d: input of length " + std::to_string(g.length) + " is shorter than the kernel span");
  g.outLength = (padded - span) / g.stride + 1;
  return g;
}

void convRun(const ConvGeometry& g, const OpCall& call) {
  float* out = call.outputs[0]->data();
  const std::int64_t groupIn = g.inChannels / g.groups;
  const std::int64_t groupOut = g.outChannels / g.groups;
  const std::int64_t rows = groupIn * g.kernel;
  float* columns = call.scratch;
  const float* x = call.inputs[0]->data();
  const float* w = call.inputs[1]->data();
  const float* bias = call.inputs.size() == 3 ? call.inputs[2]->data() : nullptr;
  for (std::int64_t n = 0; n < g.batch; ++n) {
    for (std::int64_t group = 0; group < g.groups; ++group) {
      // Unfold the group's receptive fields into columns: row (c, k), column t.
      for (std::int64_t c = 0; c < groupIn; ++c) {
        const float* channel = x + (n * g.inChannels + group * groupIn + c) * g.length;
        for (std::int64_t k = 0; k < g.kernel; ++k) {
          float* row = columns + (c * g.kernel + k) * g.outLength;
          for (std::int64_t t = 0; t < g.outLength; ++t) {
            const std::int64_t position = t * g.stride + k * g.dilation - g.left;
            row[t] = position >= 0 && position < g.length ? channel[position] : 0.0f;
          }
        }
      }
      float* to = out + (n * g.outChannels + group * groupOut) * g.outLength;
      // Each output channel's row starts at its bias, and the product adds onto it.
      if (bias) {
        for (std::int64_t c = 0; c < groupOut; ++c) std::fill(to + c * g.outLength, to + (c + 1) * g.outLength, bias[group * groupOut + c]);
      }
      gemm(false, false, groupOut, g.outLength, rows, w + group * groupOut * rows, columns, to, bias ? 1.0f : 0.0f);
    }
  }
}

OpPlan convPlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const auto g = convGeometry(in, attributes);
  const Shape columns = ops::checkedShape({g.inChannels / g.groups * g.kernel, g.outLength}, "conv1d working buffer");
  OpPlan plan = ops::single(ops::checkedShape({g.batch, g.outChannels, g.outLength}, "conv1d"),
                            [g](const OpCall& call) { convRun(g, call); });
  plan.scratchElements = elementCount(columns);
  return plan;
}

// lstm_cell: inputs x [B, I], h [B, H], c [B, H], W [4H, I], R [4H, H], optional bias [4H];
// gates in the order input, forget, cell, output. Outputs h' and c' [B, H]:
// c' = sigmoid(f) c + sigmoid(i) tanh(g), h' = sigmoid(o) tanh(c').
OpPlan lstmCellPlan(const std::vector<Shape>& in, const OpAttributes&) {
  ops::requireRank(in[0], 2, "lstm_cell x");
  ops::requireRank(in[1], 2, "lstm_cell h");
  const std::int64_t batch = in[0][0];
  const std::int64_t inputs = in[0][1];
  const std::int64_t hidden = in[1][1];
  ops::requireSame(in[1], Shape{batch, hidden}, "lstm_cell h");
  ops::requireSame(in[2], Shape{batch, hidden}, "lstm_cell c");
  ops::requireSame(in[3], Shape{4 * hidden, inputs}, "lstm_cell W");
  ops::requireSame(in[4], Shape{4 * hidden, hidden}, "lstm_cell R");
  if (in.size() == 6) ops::requireSame(in[5], Shape{4 * hidden}, "lstm_cell bias");
  OpPlan plan;
  plan.outputShapes = {in[1], in[1]};
  plan.scratchElements = batch * 4 * hidden;
  plan.kernel = [batch, inputs, hidden](const OpCall& call) {
    // gates = bias + x W^T + h R^T, the two products added onto the bias in place.
    float* gates = call.scratch;
    ops::presetRows(call.inputs.size() == 6 ? call.inputs[5]->data() : nullptr, batch, 4 * hidden, gates, 4 * hidden);
    gemm(false, true, batch, 4 * hidden, inputs, call.inputs[0]->data(), call.inputs[3]->data(), gates, 1.0f);
    gemm(false, true, batch, 4 * hidden, hidden, call.inputs[1]->data(), call.inputs[4]->data(), gates, 1.0f);
    const float* c = call.inputs[2]->data();
    float* hOut = call.outputs[0]->data();
    float* cOut = call.outputs[1]->data();
    for (std::int64_t b = 0; b < batch; ++b) {
      const float* gate = gates + b * 4 * hidden;
      for (std::int64_t j = 0; j < hidden; ++j) {
        const float cell = ops::sigmoid(gate[hidden + j]) * c[b * hidden + j] + ops::sigmoid(gate[j]) * std::tanh(gate[2 * hidden + j]);
        cOut[b * hidden + j] = cell;
        hOut[b * hidden + j] = ops::sigmoid(gate[3 * hidden + j]) * std::tanh(cell);
      }
    }
  };
  return plan;
}

// layer_norm: inputs x and optional gamma and beta shaped like x's dimensions from attribute
// "axis" (default -1) on; normalises over those dimensions with "epsilon" (default 1e-5).
OpPlan layerNormPlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const std::size_t axis = ops::axis(attributes.integer("axis", -1), in[0].size());
  const Shape normalized(in[0].begin() + static_cast<std::ptrdiff_t>(axis), in[0].end());
  for (std::size_t i = 1; i < in.size(); ++i) ops::requireSame(in[i], normalized, "layer_norm scale/offset");
  const double epsilon = attributes.number("epsilon", 1e-5);
  if (epsilon < 0.0) throw OpError("layer_norm: epsilon must not be negative");
  const std::int64_t width = elementCount(normalized);
  const std::int64_t rows = width == 0 ? 0 : elementCount(in[0]) / width;
  OpPlan plan = ops::single(in[0], [epsilon = static_cast<float>(epsilon), width, rows](const OpCall& call) {
    const float* gamma = call.inputs.size() > 1 ? call.inputs[1]->data() : nullptr;
    const float* beta = call.inputs.size() > 2 ? call.inputs[2]->data() : nullptr;
    ops::forRows(rows, width, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t row = begin; row < end; ++row) {
        dsp::normalize(call.inputs[0]->data() + row * width, epsilon, gamma, beta, call.outputs[0]->data() + row * width,
                       static_cast<std::size_t>(width));
      }
    });
  });
  plan.mayWriteInput0 = true;  // a row is read whole before it is written, element by element
  return plan;
}

}  // namespace

void registerNeuralOps(OpRegistry& registry) {
  registry.add(OpDefinition{"matmul", 2, 3, 1,
                            [](const std::vector<Shape>& in, const OpAttributes& attributes) { return matmulPlan(in, attributes, false); },
                            matmulPrepare});
  registry.add(OpDefinition{"conv1d", 2, 3, 1, convPlan});
  registry.add(OpDefinition{"lstm_cell", 5, 6, 2, lstmCellPlan});
  registry.add(OpDefinition{"layer_norm", 1, 3, 1, layerNormPlan});
}

}  // namespace platform::ml
