// Reductions along axes: sum, mean, max; softmax and log-softmax; argmax.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "Platform/ML/OpRegistry.hpp"

namespace platform::ml {

namespace {

enum class Reduce { sum, mean, max };

// A tensor seen as [outer, size, inner] around one axis.
struct AxisView {
  std::int64_t outer = 1;
  std::int64_t size = 1;
  std::int64_t inner = 1;
};

AxisView viewAround(const Shape& shape, std::size_t axis) {
  AxisView view;
  for (std::size_t i = 0; i < axis; ++i) view.outer *= shape[i];
  view.size = shape[axis];
  for (std::size_t i = axis + 1; i < shape.size(); ++i) view.inner *= shape[i];
  return view;
}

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

std::vector<float> reduceAxis(const std::vector<float>& in, const AxisView& view, Reduce kind) {
  std::vector<float> out(static_cast<std::size_t>(view.outer * view.inner),
                         kind == Reduce::max ? -std::numeric_limits<float>::infinity() : 0.0f);
  for (std::int64_t o = 0; o < view.outer; ++o) {
    float* row = out.data() + o * view.inner;
    for (std::int64_t k = 0; k < view.size; ++k) {
      const float* from = in.data() + (o * view.size + k) * view.inner;
      if (kind == Reduce::max) {
        for (std::int64_t j = 0; j < view.inner; ++j) row[j] = std::max(row[j], from[j]);
      } else {
        for (std::int64_t j = 0; j < view.inner; ++j) row[j] += from[j];
      }
    }
  }
  return out;
}

void addReduction(OpRegistry& registry, const char* kind, Reduce reduce) {
  registry.add(OpDefinition{
      kind, 1, 1, 1,
      [](const std::vector<Shape>& in, const OpAttributes& attributes) {
        return std::vector<Shape>{reducedShape(in[0], reductionAxes(in[0], attributes), attributes.flag("keepdims", false))};
      },
      [reduce](const OpCall& call) {
        const Tensor& x = *call.inputs[0];
        const auto axes = reductionAxes(x.shape, call.attributes);
        std::vector<float> values = *x.storage;
        Shape shape = x.shape;
        std::int64_t reducedCount = 1;
        for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
          values = reduceAxis(values, viewAround(shape, *axis), reduce == Reduce::max ? Reduce::max : Reduce::sum);
          reducedCount *= shape[*axis];
          shape[*axis] = 1;
        }
        if (reduce == Reduce::mean) {
          for (auto& value : values) value /= static_cast<float>(reducedCount);
        }
        return std::vector<Tensor>{Tensor::fromValues(call.outputShapes[0], std::move(values))};
      }});
}

// softmax and log-softmax along attribute "axis" (default -1), computed with the maximum
// subtracted first so large logits do not overflow.
void addSoftmax(OpRegistry& registry, const char* kind, bool logarithmic) {
  registry.add(OpDefinition{
      kind, 1, 1, 1,
      [](const std::vector<Shape>& in, const OpAttributes& attributes) {
        ops::axis(attributes.integer("axis", -1), in[0].size());
        return std::vector<Shape>{in[0]};
      },
      [logarithmic](const OpCall& call) {
        const Tensor& x = *call.inputs[0];
        const AxisView view = viewAround(x.shape, ops::axis(call.attributes.integer("axis", -1), x.shape.size()));
        float* out = nullptr;
        Tensor result = Tensor::allocate(x.shape, out);
        for (std::int64_t o = 0; o < view.outer; ++o) {
          for (std::int64_t j = 0; j < view.inner; ++j) {
            const float* in = x.data() + o * view.size * view.inner + j;
            float* to = out + o * view.size * view.inner + j;
            float peak = -std::numeric_limits<float>::infinity();
            for (std::int64_t k = 0; k < view.size; ++k) peak = std::max(peak, in[k * view.inner]);
            double total = 0.0;
            for (std::int64_t k = 0; k < view.size; ++k) total += std::exp(static_cast<double>(in[k * view.inner] - peak));
            const double logTotal = std::log(total);
            for (std::int64_t k = 0; k < view.size; ++k) {
              const double shifted = static_cast<double>(in[k * view.inner] - peak);
              to[k * view.inner] = static_cast<float>(logarithmic ? shifted - logTotal : std::exp(shifted) / total);
            }
          }
        }
        return std::vector<Tensor>{std::move(result)};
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
  registry.add(OpDefinition{
      "argmax", 1, 1, 1,
      [](const std::vector<Shape>& in, const OpAttributes& attributes) {
        const std::size_t axis = ops::axis(attributes.integer("axis", -1), in[0].size());
        if (in[0][axis] == 0) throw OpError("argmax: the axis is empty");
        return std::vector<Shape>{reducedShape(in[0], {axis}, attributes.flag("keepdims", false))};
      },
      [](const OpCall& call) {
        const Tensor& x = *call.inputs[0];
        const AxisView view = viewAround(x.shape, ops::axis(call.attributes.integer("axis", -1), x.shape.size()));
        float* out = nullptr;
        Tensor result = Tensor::allocate(call.outputShapes[0], out);
        for (std::int64_t o = 0; o < view.outer; ++o) {
          for (std::int64_t j = 0; j < view.inner; ++j) {
            const float* in = x.data() + o * view.size * view.inner + j;
            std::int64_t best = 0;
            for (std::int64_t k = 1; k < view.size; ++k) {
              if (in[k * view.inner] > in[best * view.inner]) best = k;
            }
            out[o * view.inner + j] = static_cast<float>(best);
          }
        }
        return std::vector<Tensor>{std::move(result)};
      }});
}

}  // namespace platform::ml
