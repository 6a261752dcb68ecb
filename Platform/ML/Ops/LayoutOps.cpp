// Ops that make or lay out values from shapes: shape, range, tile, expand and pad.
#include <algorithm>
#include <cmath>

#include "Platform/ML/Ops/OpSupport.hpp"

namespace platform::ml {

namespace {

// `shape` with leading 1s up to `rank`.
Shape alignedTo(const Shape& shape, std::size_t rank) {
  Shape aligned(rank - shape.size(), 1);
  aligned.insert(aligned.end(), shape.begin(), shape.end());
  return aligned;
}

// Fills `out` ([target]) from `in` ([source], the same rank) with each index taken modulo the
// source's dimension: repeats (tile) and stretches of 1 (expand) alike.
void repeatInto(const float* in, const Shape& source, const Shape& target, float* out) {
  const std::int64_t count = elementCount(target);
  if (count == 0) return;
  const std::size_t rank = target.size();
  const Shape strides = denseStrides(source);
  const std::int64_t width = target.back();
  const std::int64_t sourceWidth = source.back();
  std::vector<std::int64_t> index(rank, 0);
  for (std::int64_t row = 0; row < count / width; ++row) {
    std::int64_t base = 0;
    for (std::size_t d = 0; d + 1 < rank; ++d) base += (index[d] % source[d]) * strides[d];
    float* o = out + row * width;
    for (std::int64_t j = 0; j < width; ++j) o[j] = in[base + j % sourceWidth];
    for (std::size_t d = rank - 1; d-- > 0;) {
      if (++index[d] < target[d]) break;
      index[d] = 0;
    }
  }
}

// A plan filling `target` from input 0 by repetition.
OpPlan repeatPlan(const Shape& source, Shape target) {
  const Shape aligned = alignedTo(source, target.size());
  return ops::single(target, [aligned, target](const OpCall& call) {
    repeatInto(call.inputs[0]->data(), aligned, target, call.outputs[0]->data());
  });
}

// tile: attribute "reps", one count (>= 0) per axis; each axis is repeated that many times.
OpPlan tilePlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const auto reps = attributes.requiredIntegers("reps");
  if (reps.size() != in[0].size()) throw OpError("tile: \"reps\" must have one count per axis of " + describe(in[0]));
  Shape out = in[0];
  for (std::size_t i = 0; i < reps.size(); ++i) {
    if (reps[i] < 0 || (reps[i] > 0 && out[i] > static_cast<std::int64_t>(maxTensorElements) / reps[i])) {
      throw OpError("tile: count " + std::to_string(reps[i]) + " is negative or too large");
    }
    out[i] *= reps[i];
  }
  return repeatPlan(in[0], ops::checkedShape(std::move(out), "tile"));
}

// expand: attribute "shape", the result shape (rank at least the input's, aligned at the end);
// an input dimension of 1 stretches to any size, -1 keeps the input's dimension.
OpPlan expandPlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  Shape out = attributes.requiredIntegers("shape");
  if (out.size() > maxRank) throw OpError("expand: \"shape\" has more than " + std::to_string(maxRank) + " dimensions");
  if (out.size() < in[0].size()) throw OpError("expand: \"shape\" " + describe(out) + " has a lower rank than " + describe(in[0]));
  const Shape source = alignedTo(in[0], out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == -1) out[i] = source[i];
    if (out[i] < 0 || (source[i] != 1 && source[i] != out[i])) {
      throw OpError("expand: " + describe(in[0]) + " does not stretch to " + describe(attributes.requiredIntegers("shape")));
    }
  }
  return repeatPlan(in[0], ops::checkedShape(std::move(out), "expand"));
}

// shape: the input's dimensions as a list of numbers (exact up to 2^24).
OpPlan shapePlan(const std::vector<Shape>& in, const OpAttributes&) {
  const Shape shape = in[0];
  return ops::single(Shape{static_cast<std::int64_t>(shape.size())},
                     [shape](const OpCall& call) { std::copy(shape.begin(), shape.end(), call.outputs[0]->data()); });
}

// range: values start, start + step, ... ; attributes "start" (0), "step" (1, not 0) and the
// count: attribute "size" without an input, else the size of the input's axis "axis"
// (default -1), so positions follow a flexible input.
std::int64_t rangeCount(const std::vector<Shape>& in, const OpAttributes& attributes) {
  if (in.empty()) {
    const std::int64_t size = attributes.requiredInteger("size");
    if (size < 0) throw OpError("range: \"size\" " + std::to_string(size) + " is negative");
    return size;
  }
  return in[0][ops::axis(attributes.integer("axis", -1), in[0].size())];
}

OpPlan rangePlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const double start = attributes.number("start", 0.0);
  const double step = attributes.number("step", 1.0);
  if (!std::isfinite(start) || !std::isfinite(step) || step == 0.0) throw OpError("range: \"start\" and \"step\" must be finite, step not 0");
  const Shape shape = ops::checkedShape(Shape{rangeCount(in, attributes)}, "range");
  return ops::single(shape, [start, step, count = shape[0]](const OpCall& call) {
    float* out = call.outputs[0]->data();
    for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(start + step * static_cast<double>(i));
  });
}

// pad: attributes "pads", [before, after] pairs for the last k axes in axis order (2k values,
// each >= 0); "mode" "constant" (fills "value", default 0) or "reflect" (mirrors without
// repeating the edge, so each pad must be below its axis's size).
struct Padding {
  Shape before;  // per axis of the input
  bool reflect = false;
  float value = 0.0f;
};

Padding padding(const Shape& shape, const OpAttributes& attributes) {
  const auto pads = attributes.requiredIntegers("pads");
  if (pads.size() % 2 != 0 || pads.size() / 2 > shape.size()) {
    throw OpError("pad: \"pads\" must hold [before, after] pairs for at most " + std::to_string(shape.size()) + " axes");
  }
  const std::string mode = attributes.text("mode", "constant");
  if (mode != "constant" && mode != "reflect") throw OpError("pad: unknown mode \"" + mode + "\"");
  Padding result{Shape(shape.size(), 0), mode == "reflect", static_cast<float>(attributes.number("value", 0.0))};
  const std::size_t first = shape.size() - pads.size() / 2;
  constexpr std::int64_t limit = std::int64_t{1} << 40;
  for (std::size_t i = 0; i < pads.size(); ++i) {
    const std::int64_t amount = pads[i];
    const std::int64_t size = shape[first + i / 2];
    if (amount < 0 || amount > limit) throw OpError("pad: amount " + std::to_string(amount) + " is negative or too large");
    if (result.reflect && amount >= size && amount > 0) {
      throw OpError("pad: reflect by " + std::to_string(amount) + " needs an axis longer than " + std::to_string(size));
    }
    if (i % 2 == 0) result.before[first + i / 2] = amount;
  }
  return result;
}

// Source index of padded position `position` along an axis of `size`, or -1 for the fill.
std::int64_t padSource(std::int64_t position, std::int64_t size, bool reflect) {
  if (position >= 0 && position < size) return position;
  if (!reflect) return -1;
  return position < 0 ? -position : 2 * (size - 1) - position;
}

void padInto(const float* in, const Shape& source, const Padding& pad, const Shape& target, float* out) {
  const std::int64_t count = elementCount(target);
  if (count == 0) return;
  const std::size_t rank = target.size();
  const Shape strides = denseStrides(source);
  const std::int64_t width = target.back();
  std::vector<std::int64_t> index(rank, 0);
  for (std::int64_t row = 0; row < count / width; ++row) {
    std::int64_t base = 0;
    for (std::size_t d = 0; d + 1 < rank && base >= 0; ++d) {
      const std::int64_t from = padSource(index[d] - pad.before[d], source[d], pad.reflect);
      base = from < 0 ? -1 : base + from * strides[d];
    }
    float* o = out + row * width;
    for (std::int64_t j = 0; j < width; ++j) {
      const std::int64_t from = base < 0 ? -1 : padSource(j - pad.before.back(), source.back(), pad.reflect);
      o[j] = from < 0 ? pad.value : in[base + from];
    }
    for (std::size_t d = rank - 1; d-- > 0;) {
      if (++index[d] < target[d]) break;
      index[d] = 0;
    }
  }
}

OpPlan padPlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const Padding pad = padding(in[0], attributes);
  const auto pads = attributes.requiredIntegers("pads");
  Shape out = in[0];
  const std::size_t first = out.size() - pads.size() / 2;
  for (std::size_t i = 0; i < pads.size(); ++i) out[first + i / 2] += pads[i];
  out = ops::checkedShape(std::move(out), "pad");
  return ops::single(out, [pad, source = in[0], out](const OpCall& call) {
    padInto(call.inputs[0]->data(), source, pad, out, call.outputs[0]->data());
  });
}

}  // namespace

void registerLayoutOps(OpRegistry& registry) {
  registry.add(OpDefinition{"shape", 1, 1, 1, shapePlan});
  registry.add(OpDefinition{"range", 0, 1, 1, rangePlan});
  registry.add(OpDefinition{"tile", 1, 1, 1, tilePlan});
  registry.add(OpDefinition{"expand", 1, 1, 1, expandPlan});
  registry.add(OpDefinition{"pad", 1, 1, 1, padPlan});
}

}  // namespace platform::ml
