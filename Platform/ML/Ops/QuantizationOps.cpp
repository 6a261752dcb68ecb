// Dequantization of int8 weights (stored as dtype "int8" constants) to float32.
#include "Platform/ML/Ops/OpSupport.hpp"

namespace platform::ml {

namespace {

void dequantize(const float* q, const ops::AxisSplit& split, const float* scale, bool perChannelScale,
                const float* zero, bool perChannelZero, float* out) {
  for (std::int64_t o = 0; o < split.outer; ++o) {
    for (std::int64_t c = 0; c < split.size; ++c) {
      const float s = scale[perChannelScale ? c : 0];
      const float z = zero ? zero[perChannelZero ? c : 0] : 0.0f;
      const std::int64_t base = (o * split.size + c) * split.inner;
      for (std::int64_t j = 0; j < split.inner; ++j) out[base + j] = (q[base + j] - z) * s;
    }
  }
}

// dequantize: inputs q, scale and optional zero_point; attribute "axis" (default 0). scale and
// zero_point hold one value per index of q's axis (per channel) or a single value (per
// tensor); the result is (q - zero_point) scale, shaped like q.
OpPlan dequantizePlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const std::size_t axis = ops::axis(attributes.integer("axis", 0), in[0].size());
  for (std::size_t i = 1; i < in.size(); ++i) {
    if (in[i] != Shape{1} && in[i] != Shape{in[0][axis]}) {
      throw OpError("dequantize: " + std::string(i == 1 ? "scale" : "zero_point") + " must be [1] or [" +
                    std::to_string(in[0][axis]) + "], got " + describe(in[i]));
    }
  }
  const auto split = ops::splitAround(in[0], axis);
  const bool perChannelScale = elementCount(in[1]) == split.size && split.size != 1;
  const bool perChannelZero = in.size() == 3 && elementCount(in[2]) == split.size && split.size != 1;
  OpPlan plan = ops::single(in[0], [=](const OpCall& call) {
    dequantize(call.inputs[0]->data(), split, call.inputs[1]->data(), perChannelScale,
               call.inputs.size() == 3 ? call.inputs[2]->data() : nullptr, perChannelZero, call.outputs[0]->data());
  });
  plan.mayWriteInput0 = true;  // each value is read once, before its own place is written
  return plan;
}

}  // namespace

void registerQuantizationOps(OpRegistry& registry) {
  registry.add(OpDefinition{"dequantize", 2, 3, 1, dequantizePlan});
}

}  // namespace platform::ml
