// Selection by a condition: where.
#include "Platform/ML/Ops/OpSupport.hpp"

namespace platform::ml {

namespace {

// out = condition != 0 ? a : b over `shape`, each operand read through its broadcast strides.
void selectWhere(const float* condition, const Shape& conditionStrides, const float* a, const Shape& aStrides,
                 const float* b, const Shape& bStrides, const Shape& shape, float* out) {
  const std::int64_t count = elementCount(shape);
  const std::size_t rank = shape.size();
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t c = 0, x = 0, y = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    out[i] = condition[c] != 0.0f ? a[x] : b[y];
    for (std::size_t d = rank; d-- > 0;) {
      c += conditionStrides[d];
      x += aStrides[d];
      y += bStrides[d];
      if (++index[d] < shape[d]) break;
      c -= conditionStrides[d] * shape[d];
      x -= aStrides[d] * shape[d];
      y -= bStrides[d] * shape[d];
      index[d] = 0;
    }
  }
}

// where: inputs (condition, a, b), broadcast together; picks a where the condition is non-zero
// (NaN counts as true, as any non-zero value) and b elsewhere.
OpPlan wherePlan(const std::vector<Shape>& in, const OpAttributes&) {
  const Shape shape = ops::broadcastShape(ops::broadcastShape(in[0], in[1]), in[2]);
  const Shape conditionStrides = ops::broadcastStrides(in[0], shape);
  const Shape aStrides = ops::broadcastStrides(in[1], shape);
  const Shape bStrides = ops::broadcastStrides(in[2], shape);
  return ops::single(shape, [=](const OpCall& call) {
    selectWhere(call.inputs[0]->data(), conditionStrides, call.inputs[1]->data(), aStrides, call.inputs[2]->data(), bStrides,
                shape, call.outputs[0]->data());
  });
}

}  // namespace

void registerConditionalOps(OpRegistry& registry) {
  registry.add(OpDefinition{"where", 3, 3, 1, wherePlan});
}

}  // namespace platform::ml
