// Ops that write or encode by position: slice_update, scatter and one_hot. Positions come from
// tensors at run time, so each is checked before anything is written and a bad one fails the
// prediction with the value and the extent it missed.
#include <algorithm>
#include <cstring>

#include "Platform/ML/Ops/OpSupport.hpp"

namespace platform::ml {

namespace {

// Copies `data` (split around the axis) to `out` unless they are the same memory, so a kernel
// may update a state tensor in place.
void copyUnlessSame(const float* data, std::int64_t count, float* out) {
  if (data != out && count > 0) std::memcpy(out, data, static_cast<std::size_t>(count) * sizeof(float));
}

// Writes `rows` rows of `update` (laid out [outer, rows, inner]) into `out` ([outer, size, inner])
// from row `offset`; the caller has checked that offset + rows <= size.
void writeRows(const float* update, std::int64_t rows, const ops::AxisSplit& target, std::int64_t offset, float* out) {
  const std::int64_t block = rows * target.inner;
  for (std::int64_t o = 0; o < target.outer; ++o) {
    std::copy(update + o * block, update + (o + 1) * block, out + (o * target.size + offset) * target.inner);
  }
}

// Shapes of data and an update along `axis`: equal off the axis.
void requireFitsOffAxis(const Shape& data, const Shape& update, std::size_t axis, const char* what) {
  bool fits = data.size() == update.size();
  for (std::size_t i = 0; fits && i < data.size(); ++i) fits = i == axis || data[i] == update[i];
  if (!fits) throw OpError(std::string(what) + ": update " + describe(update) + " does not fit " + describe(data) + " off axis " + std::to_string(axis));
}

void requireOneValue(const Shape& shape, const char* what) {
  if (elementCount(shape) != 1) throw OpError(std::string(what) + " must hold one value, got " + describe(shape));
}

// slice_update: inputs (data, update, offset); attribute "axis" (default 0). The result is data
// with rows [offset, offset + update's size) along the axis replaced by update; offset is a
// one-value tensor holding a whole number. The result may take data's place (a state updated
// in place: only the update's rows are written).
OpPlan sliceUpdatePlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const std::size_t axis = ops::axis(attributes.integer("axis", 0), in[0].size());
  requireFitsOffAxis(in[0], in[1], axis, "slice_update");
  if (in[1][axis] > in[0][axis]) throw OpError("slice_update: update " + describe(in[1]) + " is longer than " + describe(in[0]) + " along the axis");
  requireOneValue(in[2], "slice_update: offset");
  const ops::AxisSplit target = ops::splitAround(in[0], axis);
  const std::int64_t rows = in[1][axis];
  const std::int64_t count = elementCount(in[0]);
  OpPlan plan = ops::single(in[0], [=](const OpCall& call) {
    const std::int64_t offset = ops::wholeNumber(*call.inputs[2], "slice_update: offset");
    if (offset < 0 || offset > target.size - rows) {
      throw OpError("slice_update: offset " + std::to_string(offset) + " with " + std::to_string(rows) +
                    " rows lies outside an axis of " + std::to_string(target.size));
    }
    float* out = call.outputs[0]->data();
    copyUnlessSame(call.inputs[0]->data(), count, out);
    writeRows(call.inputs[1]->data(), rows, target, offset, out);
  });
  plan.mayWriteInput0 = true;
  return plan;
}

// scatter: inputs (data, indices, updates); attribute "axis" (default 0). indices is a list of K
// whole numbers in [-size, size); updates has data's shape with K along the axis; row k of
// updates replaces row indices[k] of data (a repeated index: the last one wins). Like
// slice_update, the result may take data's place.
OpPlan scatterPlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const std::size_t axis = ops::axis(attributes.integer("axis", 0), in[0].size());
  ops::requireRank(in[1], 1, "scatter indices");
  requireFitsOffAxis(in[0], in[2], axis, "scatter");
  if (in[2][axis] != in[1][0]) throw OpError("scatter: updates " + describe(in[2]) + " do not have one row per index of " + describe(in[1]));
  const ops::AxisSplit target = ops::splitAround(in[0], axis);
  const std::int64_t count = elementCount(in[0]);
  const std::int64_t indexCount = in[1][0];
  OpPlan plan = ops::single(in[0], [=](const OpCall& call) {
    const float* indices = call.inputs[1]->data();
    // Every index is checked before anything is written.
    for (std::int64_t k = 0; k < indexCount; ++k) ops::indexWithin(indices[k], target.size, true, "scatter: index");
    float* out = call.outputs[0]->data();
    copyUnlessSame(call.inputs[0]->data(), count, out);
    for (std::int64_t k = 0; k < indexCount; ++k) {
      const std::int64_t row = ops::indexWithin(indices[k], target.size, true, "scatter: index");
      for (std::int64_t o = 0; o < target.outer; ++o) {
        const float* from = call.inputs[2]->data() + (o * indexCount + k) * target.inner;
        std::copy(from, from + target.inner, out + (o * target.size + row) * target.inner);
      }
    }
  });
  plan.mayWriteInput0 = true;
  return plan;
}

// one_hot: input indices (whole numbers in [0, depth)); attributes "depth" (required),
// "axis" (default -1: a new last axis), "on_value" (1), "off_value" (0). The result has the
// indices' shape with `depth` inserted at the axis. A model can thus compare or mask against a
// vocabulary-wide vector without storing it as weights.
OpPlan oneHotPlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const std::int64_t depth = attributes.requiredInteger("depth");
  if (depth < 1) throw OpError("one_hot: \"depth\" must be positive");
  if (in[0].size() >= maxRank) throw OpError("one_hot: indices " + describe(in[0]) + " leave no room for another axis");
  const std::size_t axis = ops::axis(attributes.integer("axis", -1), in[0].size() + 1, "one_hot axis");
  Shape shape = in[0];
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), depth);
  shape = ops::checkedShape(std::move(shape), "one_hot");
  const auto on = static_cast<float>(attributes.number("on_value", 1.0));
  const auto off = static_cast<float>(attributes.number("off_value", 0.0));
  const ops::AxisSplit split = ops::splitAround(shape, axis);
  return ops::single(shape, [=](const OpCall& call) {
    const float* indices = call.inputs[0]->data();
    float* out = call.outputs[0]->data();
    std::fill(out, out + split.outer * split.size * split.inner, off);
    for (std::int64_t o = 0; o < split.outer; ++o) {
      for (std::int64_t j = 0; j < split.inner; ++j) {
        const std::int64_t hot = ops::indexWithin(indices[o * split.inner + j], split.size, false, "one_hot: index");
        out[(o * split.size + hot) * split.inner + j] = on;
      }
    }
  });
}

}  // namespace

void registerIndexingOps(OpRegistry& registry) {
  registry.add(OpDefinition{"slice_update", 3, 3, 1, sliceUpdatePlan});
  registry.add(OpDefinition{"scatter", 3, 3, 1, scatterPlan});
  registry.add(OpDefinition{"one_hot", 1, 1, 1, oneHotPlan});
}

}  // namespace platform::ml
