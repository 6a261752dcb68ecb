// A whole-sequence LSTM: every frame in one op, forward, reverse or both directions.
#include <algorithm>
#include <cmath>

#include "Platform/DSP/PackedMatrix.hpp"
#include "Platform/ML/Ops/OpSupport.hpp"

namespace platform::ml {

namespace {

// lstm: inputs x [T, B, I] ([B, T, I] with "batch_first"), W [D, 4H, I], R [D, 4H, H], then
// optionally bias [D, 4H], and optionally both h0 and c0 [D, B, H] (zeros when absent);
// attribute "direction" "forward" (default), "reverse" or "bidirectional" (D = 2, else 1).
// Gates in the order input, forget, cell, output, as lstm_cell. Outputs: y [T, B, D H] ([B, T,
// D H] with "batch_first"; the forward direction's H values first), h_n and c_n [D, B, H], the
// state after each direction's last step.
struct LstmGeometry {
  std::int64_t steps, batch, inputs, hidden, directions;
  bool batchFirst, reverse;
  // Row of frame `t`, sequence `b` in x and y, seen as matrices of T B rows.
  std::int64_t row(std::int64_t t, std::int64_t b) const { return batchFirst ? b * steps + t : t * batch + b; }
};

LstmGeometry lstmGeometry(const std::vector<Shape>& in, const OpAttributes& attributes) {
  if (in.size() == 5) throw OpError("lstm: h0 and c0 come together");
  ops::requireRank(in[0], 3, "lstm x");
  ops::requireRank(in[1], 3, "lstm W");
  const std::string direction = attributes.text("direction", "forward");
  if (direction != "forward" && direction != "reverse" && direction != "bidirectional") {
    throw OpError("lstm: unknown direction \"" + direction + "\"");
  }
  const bool batchFirst = attributes.flag("batch_first", false);
  LstmGeometry g{batchFirst ? in[0][1] : in[0][0], batchFirst ? in[0][0] : in[0][1], in[0][2], in[1][1] / 4,
                 direction == "bidirectional" ? 2 : 1, batchFirst, direction == "reverse"};
  ops::requireSame(in[1], Shape{g.directions, 4 * g.hidden, g.inputs}, "lstm W");
  ops::requireSame(in[2], Shape{g.directions, 4 * g.hidden, g.hidden}, "lstm R");
  if (in.size() > 3) ops::requireSame(in[3], Shape{g.directions, 4 * g.hidden}, "lstm bias");
  if (in.size() > 4) {
    ops::requireSame(in[4], Shape{g.directions, g.batch, g.hidden}, "lstm h0");
    ops::requireSame(in[5], Shape{g.directions, g.batch, g.hidden}, "lstm c0");
  }
  if (!checkedElementCount(Shape{g.steps + 1, g.batch, 4 * g.hidden}, maxTensorElements)) throw OpError("lstm: gate buffer too large");
  return g;
}

// An lstm whose input weights W (and bias, if any) are constants: each direction's W laid out
// once for the product over every frame, the bias added as its result is written. Every plan
// reads W and the bias through it alone, a single frame too, so their own copies can go.
struct PackedLstm : OpPreparation {
  std::vector<std::unique_ptr<dsp::PackedMatrix>> directions;
  bool biased = false;
  std::vector<std::size_t> standsInFor() const override { return biased ? std::vector<std::size_t>{1, 3} : std::vector<std::size_t>{1}; }
};

std::shared_ptr<const OpPreparation> lstmPrepare(const std::vector<Shape>& in, const std::vector<const float*>& constants,
                                                 const OpAttributes&) {
  const bool biased = in.size() > 3;
  if (!constants[1] || in[1].size() != 3 || (biased && (!constants[3] || in[3] != Shape{in[1][0], in[1][1]}))) return nullptr;
  const auto width = static_cast<std::size_t>(in[1][1]), inputs = static_cast<std::size_t>(in[1][2]);
  auto packed = std::make_shared<PackedLstm>();
  packed->biased = biased;
  for (std::size_t k = 0; k < static_cast<std::size_t>(in[1][0]); ++k) {
    packed->directions.push_back(std::make_unique<dsp::PackedMatrix>(dsp::Transpose::transpose, inputs, width,
                                                                     constants[1] + k * width * inputs, inputs,
                                                                     biased ? constants[3] + k * width : nullptr));
  }
  return packed;
}

// One direction's weights and starting state; h and c are [B, H] and updated in place.
struct Direction {
  const float* w;     // null when `packed` holds W
  const float* r;
  const float* bias;  // may be null; null too when `packed` adds it
  const dsp::PackedMatrix* packed;  // W and the bias laid out once, or null
  float* h;
  float* c;
  std::int64_t column;  // where its H values start in a row of y
  bool backward;
};

// Runs one direction over every frame; `scratch` holds T B 4H + B 4H floats.
void runDirection(const float* x, const LstmGeometry& g, const Direction& d, float* scratch, float* y) {
  const std::int64_t width = 4 * g.hidden;
  const std::int64_t yWidth = g.directions * g.hidden;
  // Input contributions of every frame at once: one matrix product over T B rows.
  float* gates = scratch;
  float* recurrent = scratch + g.steps * g.batch * width;
  if (d.packed) {
    d.packed->multiply(x, static_cast<std::size_t>(g.steps * g.batch), static_cast<std::size_t>(g.inputs), gates,
                       static_cast<std::size_t>(width));
  } else {
    ops::gemm(false, true, g.steps * g.batch, width, g.inputs, x, d.w, gates);
  }
  for (std::int64_t step = 0; step < g.steps; ++step) {
    const std::int64_t t = d.backward ? g.steps - 1 - step : step;
    ops::gemm(false, true, g.batch, width, g.hidden, d.h, d.r, recurrent);
    for (std::int64_t b = 0; b < g.batch; ++b) {
      const float* gate = gates + g.row(t, b) * width;
      const float* extra = recurrent + b * width;
      auto at = [&](std::int64_t which, std::int64_t j) {
        const std::int64_t index = which * g.hidden + j;
        return gate[index] + extra[index] + (d.bias ? d.bias[index] : 0.0f);
      };
      float* h = d.h + b * g.hidden;
      float* c = d.c + b * g.hidden;
      float* out = y + g.row(t, b) * yWidth + d.column;
      for (std::int64_t j = 0; j < g.hidden; ++j) {
        c[j] = ops::sigmoid(at(1, j)) * c[j] + ops::sigmoid(at(0, j)) * std::tanh(at(2, j));
        h[j] = ops::sigmoid(at(3, j)) * std::tanh(c[j]);
        out[j] = h[j];
      }
    }
  }
}

// `packed` (may be null) holds each direction's input weights and bias laid out once: then W
// and the bias are never read from the call, whose tensors for them may hold no memory.
void lstm(const OpCall& call, const LstmGeometry& g, const PackedLstm* packed) {
  const std::int64_t state = g.batch * g.hidden;
  const std::int64_t weights = 4 * g.hidden;
  for (std::int64_t k = 0; k < g.directions; ++k) {
    float* h = call.outputs[1]->data() + k * state;
    float* c = call.outputs[2]->data() + k * state;
    if (call.inputs.size() == 6) {
      std::copy_n(call.inputs[4]->data() + k * state, state, h);
      std::copy_n(call.inputs[5]->data() + k * state, state, c);
    } else {
      std::fill(h, h + state, 0.0f);
      std::fill(c, c + state, 0.0f);
    }
    const dsp::PackedMatrix* laidOut = packed ? packed->directions[static_cast<std::size_t>(k)].get() : nullptr;
    const Direction direction{laidOut ? nullptr : call.inputs[1]->data() + k * weights * g.inputs,
                              call.inputs[2]->data() + k * weights * g.hidden,
                              call.inputs.size() > 3 && !laidOut ? call.inputs[3]->data() + k * weights : nullptr, laidOut, h, c,
                              k * g.hidden, g.reverse || k == 1};
    runDirection(call.inputs[0]->data(), g, direction, call.scratch, call.outputs[0]->data());
  }
}

OpPlan lstmPlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const auto g = lstmGeometry(in, attributes);
  const Shape y = g.batchFirst ? Shape{g.batch, g.steps, g.directions * g.hidden} : Shape{g.steps, g.batch, g.directions * g.hidden};
  const Shape state{g.directions, g.batch, g.hidden};
  OpPlan plan;
  plan.outputShapes = {ops::checkedShape(y, "lstm"), ops::checkedShape(state, "lstm"), state};
  const auto* packed = dynamic_cast<const PackedLstm*>(attributes.prepared());
  // W's shape, checked above, fixes the direction count the weights were laid out for.
  if (packed && packed->directions.size() != static_cast<std::size_t>(g.directions)) throw OpError("lstm: laid-out weights do not fit W");
  plan.kernel = [g, packed](const OpCall& call) { lstm(call, g, packed); };
  plan.scratchElements = (g.steps + 1) * g.batch * 4 * g.hidden;
  return plan;
}

}  // namespace

void registerRecurrentOps(OpRegistry& registry) {
  registry.add(OpDefinition{"lstm", 3, 6, 3, lstmPlan, lstmPrepare});
}

}  // namespace platform::ml
