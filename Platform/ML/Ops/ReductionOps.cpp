// Reductions along axes: sum, mean, max; softmax and log-softmax; argmax.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "Platform/DSP/VectorOps.hpp"
#include "Platform/ML/ModelDefinition.hpp"
#include "Platform/ML/Ops/OpSupport.hpp"

namespace platform::ml {

namespace {

enum class Reduce { sum, mean, max };

using AxisView = ops::AxisSplit;

AxisView viewAround(const Shape& shape, std::size_t axis) { return ops::splitAround(shape, axis); }

// Axes of a reduction: attribute "axes" (default: the last axis), resolved, sorted, distinct.
std::vector<std::size_t> reductionAxes(const Shape& shape, const OpAttributes& attributes) {
  std::set<std::size_t> axes;
  for (auto axis : attributes.integers("axes", {-1})) axes.insert(ops::axis(axis, shape.size()));
  if (axes.empty()) throw OpError("reduction: \"axes\" is empty");
  return {axes.begin(), axes.end()};
}

Shape reducedShape(const Shape& shape, const std::vector<std::size_t>& axes, bool keepDimensions) {
  Shape out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool reduced = std::find(axes.begin(), axes.end(), i) != axes.end();
    if (!reduced) out.push_back(shape[i]);
    else if (keepDimensions) out.push_back(1);
  }
  if (out.empty()) out.push_back(1);
  return out;
}

// Reduces `x` of `shape` into `out` reading the input in place: every input row (innermost
// dimension) is folded into the output element or row it maps to.
void reduceInPlace(const float* x, const Shape& shape, const std::vector<std::size_t>& axes, Reduce kind, float* out,
                   std::int64_t outCount) {
  const bool isMax = kind == Reduce::max;
  std::fill(out, out + outCount, isMax ? -std::numeric_limits<float>::infinity() : 0.0f);
  const std::size_t rank = shape.size();
  // Output strides over the input's dimensions: 0 along reduced axes.
  Shape strides(rank, 0);
  std::int64_t stride = 1;
  std::int64_t reducedCount = 1;
  for (std::size_t d = rank; d-- > 0;) {
    if (std::find(axes.begin(), axes.end(), d) != axes.end()) {
      reducedCount *= shape[d];
    } else {
      strides[d] = stride;
      stride *= shape[d];
    }
  }
  const std::int64_t count = elementCount(shape);
  if (count > 0) {
    const std::int64_t width = shape.back();
    const std::int64_t step = strides.back();
    std::int64_t index[maxRank] = {};
    std::int64_t offset = 0;
    for (std::int64_t row = 0; row < count / width; ++row) {
      const float* in = x + row * width;
      float* to = out + offset;
      if (step == 0) {
        float value = *to;
        for (std::int64_t j = 0; j < width; ++j) value = isMax ? std::max(value, in[j]) : value + in[j];
        *to = value;
      } else if (isMax) {
        for (std::int64_t j = 0; j < width; ++j) to[j] = std::max(to[j], in[j]);
      } else {
        for (std::int64_t j = 0; j < width; ++j) to[j] += in[j];
      }
      for (std::size_t d = rank - 1; d-- > 0;) {
        offset += strides[d];
        if (++index[d] < shape[d]) break;
        offset -= strides[d] * shape[d];
        index[d] = 0;
      }
    }
  }
  if (kind == Reduce::mean) {
    for (std::int64_t i = 0; i < outCount; ++i) out[i] /= static_cast<float>(reducedCount);
  }
}

void addReduction(OpRegistry& registry, const char* kind, Reduce reduce) {
  registry.add(OpDefinition{kind, 1, 1, 1, [reduce](const std::vector<Shape>& in, const OpAttributes& attributes) {
                              const auto axes = reductionAxes(in[0], attributes);
                              const Shape shape = in[0];
                              return ops::single(reducedShape(shape, axes, attributes.flag("keepdims", false)),
                                                 [reduce, axes, shape](const OpCall& call) {
                                                   reduceInPlace(call.inputs[0]->data(), shape, axes, reduce,
                                                                 call.outputs[0]->data(), call.outputs[0]->count());
                                                 });
                            }});
}

// Softmax of one contiguous row, with the maximum subtracted first so large logits do not
// overflow and each exponential taken once. `to` may be `from`.
void softmaxRow(const float* from, float* to, std::int64_t size, bool logarithmic) {
  const auto count = static_cast<std::size_t>(size);
  const float peak = dsp::maximum(from, count);
  if (logarithmic) {
    // The exponentials are only summed: the logarithm of the total is taken off each shifted
    // value, so `to` is written once, after everything was read.
    float total = 0.0f;
    for (std::size_t k = 0; k < count; ++k) total += std::exp(from[k] - peak);
    const float logTotal = std::log(total);
    for (std::size_t k = 0; k < count; ++k) to[k] = from[k] - peak - logTotal;
    return;
  }
  const float total = dsp::shiftedExponentials(from, peak, to, count);
  const float inverse = 1.0f / total;
  for (std::size_t k = 0; k < count; ++k) to[k] *= inverse;
}

// The same down a column of `size` values `stride` apart.
void softmaxColumn(const float* from, float* to, std::int64_t size, std::int64_t stride, bool logarithmic) {
  float peak = -std::numeric_limits<float>::infinity();
  for (std::int64_t k = 0; k < size; ++k) peak = std::max(peak, from[k * stride]);
  float total = 0.0f;
  if (logarithmic) {
    for (std::int64_t k = 0; k < size; ++k) total += std::exp(from[k * stride] - peak);
    const float logTotal = std::log(total);
    for (std::int64_t k = 0; k < size; ++k) to[k * stride] = from[k * stride] - peak - logTotal;
    return;
  }
  for (std::int64_t k = 0; k < size; ++k) total += to[k * stride] = std::exp(from[k * stride] - peak);
  const float inverse = 1.0f / total;
  for (std::int64_t k = 0; k < size; ++k) to[k * stride] *= inverse;
}

// softmax and log-softmax along attribute "axis" (default -1).
void addSoftmax(OpRegistry& registry, const char* kind, bool logarithmic) {
  registry.add(OpDefinition{kind, 1, 1, 1, [logarithmic](const std::vector<Shape>& in, const OpAttributes& attributes) {
    const AxisView view = viewAround(in[0], ops::axis(attributes.integer("axis", -1), in[0].size()));
    OpPlan plan = ops::single(in[0], [logarithmic, view](const OpCall& call) {
      const float* x = call.inputs[0]->data();
      float* y = call.outputs[0]->data();
      ops::forRows(view.outer * view.inner, view.size, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t line = begin; line < end; ++line) {
          const std::int64_t first = line / view.inner * view.size * view.inner + line % view.inner;
          if (view.inner == 1) softmaxRow(x + first, y + first, view.size, logarithmic);
          else softmaxColumn(x + first, y + first, view.size, view.inner, logarithmic);
        }
      });
    });
    plan.mayWriteInput0 = true;  // each column is read whole before it is written
    return plan;
  }});
}

}  // namespace

void registerReductionOps(OpRegistry& registry) {
  addReduction(registry, "reduce_sum", Reduce::sum);
  addReduction(registry, "reduce_mean", Reduce::mean);
  addReduction(registry, "reduce_max", Reduce::max);
  addSoftmax(registry, "softmax", false);
  addSoftmax(registry, "log_softmax", true);

  // argmax along attribute "axis" (default -1), "keepdims" (default false); the first maximum
  // wins; the result holds indices as whole numbers.
  registry.add(OpDefinition{"argmax", 1, 1, 1, [](const std::vector<Shape>& in, const OpAttributes& attributes) {
    const std::size_t axis = ops::axis(attributes.integer("axis", -1), in[0].size());
    if (in[0][axis] == 0) throw OpError("argmax: the axis is empty");
    const AxisView view = viewAround(in[0], axis);
    return ops::single(reducedShape(in[0], {axis}, attributes.flag("keepdims", false)), [view](const OpCall& call) {
      float* out = call.outputs[0]->data();
      for (std::int64_t o = 0; o < view.outer; ++o) {
        for (std::int64_t j = 0; j < view.inner; ++j) {
          const float* from = call.inputs[0]->data() + o * view.size * view.inner + j;
          std::int64_t best = 0;
          for (std::int64_t k = 1; k < view.size; ++k) {
            if (from[k * view.inner] > from[best * view.inner]) best = k;
          }
          out[o * view.inner + j] = static_cast<float>(best);
        }
      }
    });
  }});
}

}  // namespace platform::ml
