// Ops that move data without arithmetic: reshape, transpose, slice, concat, gather.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/ML/ModelDefinition.hpp"
#include "Platform/ML/OpRegistry.hpp"
#include "Platform/ML/Ops/OpSupport.hpp"

namespace platform::ml {

namespace {

// reshape: attribute "shape"; one dimension may be -1 and is inferred.
std::vector<Shape> reshapeShape(const std::vector<Shape>& in, const OpAttributes& attributes) {
  // Read as a mutable copy, because an inferred -1 is replaced in place before the shape is
  // returned.
  Shape target = attributes.requiredIntegers("shape");
  if (target.empty() || target.size() > maxRank) throw OpError("reshape: target rank must be 1 to 16");
  const std::int64_t count = elementCount(in[0]);
  std::int64_t known = 1;
  // The value target.size() means that no -1 has been found yet. A second -1 fails the first test
  // below, lands in the negative branch and is rejected.
  std::size_t inferred = target.size();
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == -1 && inferred == target.size()) {
      inferred = i;
    } else if (target[i] < 0) {
      throw OpError("reshape: bad target " + describe(target));
    } else {
      // Dividing the limit instead of multiplying first keeps the product from overflowing. A zero
      // dimension skips the test, which would otherwise divide by zero.
      if (target[i] != 0 && known > static_cast<std::int64_t>(maxTensorElements) / target[i]) {
        throw OpError("reshape: target " + describe(target) + " is too large");
      }
      known *= target[i];
    }
  }
  if (inferred != target.size()) {
    // A shape of [2, 3, 4] holds 24 elements, so target [4, -1] becomes [4, 6], while [5, -1]
    // fails because 24 % 5 is 4. A known product of 0 is refused before the remainder is taken, as
    // it would divide by zero.
    if (known == 0 || count % known != 0) throw OpError("reshape: cannot infer " + describe(target) + " from " + describe(in[0]));
    target[inferred] = count / known;
  } else if (known != count) {
    throw OpError("reshape: " + describe(in[0]) + " does not fit " + describe(target));
  }
  return {target};
}

// transpose: attribute "perm", a permutation of the input's axes.
std::vector<Shape> transposeShape(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const auto perm = attributes.requiredIntegers("perm");
  if (perm.size() != in[0].size()) throw OpError("transpose: perm must name every axis of " + describe(in[0]));
  std::vector<bool> seen(perm.size(), false);
  Shape out(perm.size());
  for (std::size_t i = 0; i < perm.size(); ++i) {
    // The range test must come first, since seen is indexed with the same value. With as many
    // entries as axes, no repeats and none out of range, each axis is named exactly once.
    if (perm[i] < 0 || perm[i] >= static_cast<std::int64_t>(perm.size()) || seen[perm[i]]) {
      throw OpError("transpose: perm " + describe(perm) + " is not a permutation");
    }
    seen[perm[i]] = true;
    // Output axis i takes the size of input axis perm[i]: [2, 3, 4] with perm [2, 0, 1] gives [4,
    // 2, 3].
    out[i] = in[0][perm[i]];
  }
  return {out};
}

// Reorders the input's strides by perm, so that walking the output in row-major order yields input
// offsets. For [2, 3, 4] the row-major strides are [12, 4, 1], and perm [2, 0, 1] turns them into
// [1, 12, 4]: one step along output axis 1 moves 12 floats in the input.
OpPlan transposePlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  // Runs first because it validates perm, which indexes inStrides below without another check.
  const Shape shape = transposeShape(in, attributes)[0];
  const auto perm = attributes.requiredIntegers("perm");
  const Shape inStrides = denseStrides(in[0]);
  Shape strides(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) strides[i] = inStrides[perm[i]];
  return ops::single(shape, [shape, strides](const OpCall& call) {
    // Output rows in parts over the compute threads; each row gathers from the input along
    // the input's stride of the output's last axis.
    const float* x = call.inputs[0]->data();
    float* out = call.outputs[0]->data();
    const std::int64_t width = shape.back();
    const std::int64_t step = strides.back();
    // An empty output may have a last dimension of 0, and the row count below divides by it.
    if (call.outputs[0]->count() == 0) return;
    ops::forRows(call.outputs[0]->count() / width, width, [&](std::int64_t begin, std::int64_t end) {
      // Each part positions its own walker at its first row, so parts share no state and write
      // separate output rows.
      ops::StridedRows rows(shape, strides, begin);
      for (std::int64_t row = begin; row < end; ++row, rows.next()) {
        const float* from = x + rows.offset();
        float* to = out + row * width;
        // A step of 1 means the row is contiguous in the input, as when perm leaves the last axis
        // in place, so it can be copied as one block.
        if (step == 1) std::memcpy(to, from, static_cast<std::size_t>(width) * sizeof(float));
        else for (std::int64_t j = 0; j < width; ++j) to[j] = from[j * step];
      }
    });
  });
}

// slice: attributes "axis", "start" (default 0), "end" (default: the dimension), "step"
// (default 1, positive). Negative start and end count from the end; both are clamped.
struct SliceRange {
  // The axis is already normalised, start lies in [0, size], and length counts the positions
  // taken. A length of 0 is a valid, empty slice.
  std::size_t axis;
  std::int64_t start;
  std::int64_t step;
  std::int64_t length;
};

SliceRange sliceRange(const Shape& shape, const OpAttributes& attributes) {
  const std::size_t axis = ops::axis(attributes.integer("axis", 0), shape.size());
  const std::int64_t size = shape[axis];
  const std::int64_t step = attributes.integer("step", 1);
  if (step < 1) throw OpError("slice: step must be positive");
  // On a dimension of 5, -1 becomes 4, -9 becomes 0 and 9 becomes 5.
  auto clampIndex = [size](std::int64_t index) {
    if (index < 0) index = std::max<std::int64_t>(index + size, 0);
    return std::min(index, size);
  };
  const std::int64_t start = clampIndex(attributes.integer("start", 0));
  const std::int64_t end = clampIndex(attributes.integer("end", size));
  // Start 1, end 8 and step 3 give 1 + 6 / 3 = 3 positions: 1, 4 and 7. An end at or before start
  // gives an empty slice rather than an error.
  const std::int64_t length = end > start ? 1 + (end - start - 1) / step : 0;  // no overflow for huge steps
  return {axis, start, step, length};
}

// A tensor seen as [outer, size, inner] around `axis`.
struct AxisSplit {
  std::int64_t outer = 1;
  std::int64_t inner = 1;
};

// For [2, 3, 4, 5] around axis 1, outer is 2 and inner is 4 x 5 = 20. At the first or last axis
// the product on that side is empty and stays 1.
AxisSplit splitAround(const Shape& shape, std::size_t axis) {
  AxisSplit split;
  for (std::size_t i = 0; i < axis; ++i) split.outer *= shape[i];
  for (std::size_t i = axis + 1; i < shape.size(); ++i) split.inner *= shape[i];
  return split;
}

OpPlan slicePlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const auto range = sliceRange(in[0], attributes);
  Shape out = in[0];
  out[range.axis] = range.length;
  const AxisSplit split = splitAround(in[0], range.axis);
  const std::int64_t size = in[0][range.axis];
  return ops::single(out, [range, split, size](const OpCall& call) {
    float* out = call.outputs[0]->data();
    for (std::int64_t o = 0; o < split.outer; ++o) {
      for (std::int64_t k = 0; k < range.length; ++k) {
        // The bracket counts blocks of inner floats. For [2, 5, 3] sliced on axis 1 with start 1,
        // step 2 and length 2, the last block (o = 1, k = 1) is read from (5 + 1 + 2) x 3 = 24 and
        // written at (2 + 1) x 3 = 9.
        const float* from = call.inputs[0]->data() + (o * size + range.start + k * range.step) * split.inner;
        std::copy(from, from + split.inner, out + (o * range.length + k) * split.inner);
      }
    }
  });
}

// concat: attribute "axis"; all other dimensions must agree.
std::vector<Shape> concatShape(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const std::size_t axis = ops::axis(attributes.integer("axis", 0), in[0].size());
  Shape out = in[0];
  for (std::size_t k = 1; k < in.size(); ++k) {
    // Ranks are compared before dimensions, because the loop below indexes this input with the
    // first one's rank.
    if (in[k].size() != out.size()) throw OpError("concat: ranks differ: " + describe(in[0]) + " and " + describe(in[k]));
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i != axis && in[k][i] != out[i]) throw OpError("concat: " + describe(in[0]) + " and " + describe(in[k]) + " differ off the axis");
    }
    out[axis] += in[k][axis];
    // Tested after each input rather than once at the end, so the running sum is bounded before
    // the next one is added.
    if (out[axis] > static_cast<std::int64_t>(maxTensorElements)) throw OpError("concat: result too large");
  }
  return {out};
}

OpPlan concatPlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const Shape shape = concatShape(in, attributes)[0];
  const std::size_t axis = ops::axis(attributes.integer("axis", 0), shape.size());
  const AxisSplit split = splitAround(shape, axis);
  std::vector<std::int64_t> blocks;
  // A block is what one input contributes to each outer step. Joining [2, 3] and [2, 5] on axis 1
  // gives blocks of 3 and 5, so each output row is 3 floats of the first followed by 5 of the
  // second.
  for (const auto& part : in) blocks.push_back(part[axis] * split.inner);
  return ops::single(shape, [split, blocks](const OpCall& call) {
    float* out = call.outputs[0]->data();
    for (std::int64_t o = 0; o < split.outer; ++o) {
      for (std::size_t k = 0; k < blocks.size(); ++k) {
        const float* from = call.inputs[k]->data() + o * blocks[k];
        // std::copy returns the end of what it wrote, so the output fills front to back without
        // computing offsets. An input of size 0 on the axis adds nothing.
        out = std::copy(from, from + blocks[k], out);
      }
    }
  });
}

// gather: inputs (data, indices), attribute "axis". Output shape: data's dimensions before the
// axis, then the indices' shape, then data's dimensions after the axis. Indices are whole
// numbers in [-size, size); anything else fails the prediction.
std::vector<Shape> gatherShape(const std::vector<Shape>& in, const OpAttributes& attributes) {
  // Data [5, 4] with indices [2, 3] on axis 0 gives [2, 3, 4]: the indexed axis is replaced by the
  // whole indices shape, so the rank can grow and is checked again below.
  const std::size_t axis = ops::axis(attributes.integer("axis", 0), in[0].size());
  Shape out(in[0].begin(), in[0].begin() + static_cast<std::ptrdiff_t>(axis));
  out.insert(out.end(), in[1].begin(), in[1].end());
  out.insert(out.end(), in[0].begin() + static_cast<std::ptrdiff_t>(axis) + 1, in[0].end());
  if (out.size() > maxRank || !checkedElementCount(out, maxTensorElements)) throw OpError("gather: result " + describe(out) + " too large");
  // Rank-1 data with rank-0 indices leaves no dimensions, and the single value is returned as [1].
  if (out.empty()) out.push_back(1);
  return {out};
}

OpPlan gatherPlan(const std::vector<Shape>& in, const OpAttributes& attributes) {
  const Shape shape = gatherShape(in, attributes)[0];
  // The axis refers to the data's shape, so it is resolved against in[0] and not against the
  // output, whose rank may differ.
  const std::size_t axis = ops::axis(attributes.integer("axis", 0), in[0].size());
  const AxisSplit split = splitAround(in[0], axis);
  const std::int64_t size = in[0][axis];
  return ops::single(shape, [split, size](const OpCall& call) {
    const Tensor& indices = *call.inputs[1];
    // Every index is checked before anything is copied.
    for (std::int64_t k = 0; k < indices.count(); ++k) {
      const float value = indices.data()[k];
      // The range test is negated as a whole so that NaN, for which both comparisons are false, is
      // rejected too. For an axis of 5, -5 to 4 pass, while 5 and 1.5 fail.
      if (!(value >= -static_cast<float>(size) && value < static_cast<float>(size)) || value != std::trunc(value)) {
        throw OpError("gather: index " + std::to_string(value) + " outside an axis of " + std::to_string(size));
      }
    }
    float* out = call.outputs[0]->data();
    for (std::int64_t o = 0; o < split.outer; ++o) {
      for (std::int64_t k = 0; k < indices.count(); ++k) {
        const auto index = static_cast<std::int64_t>(indices.data()[k]);
        // A negative index counts from the end: -1 on an axis of 5 reads position 4.
        const float* from = call.inputs[0]->data() + (o * size + (index < 0 ? index + size : index)) * split.inner;
        out = std::copy(from, from + split.inner, out);
      }
    }
  });
}

}  // namespace

void registerShapeOps(OpRegistry& registry) {
  // Reshaping leaves the row-major order of the elements unchanged, so the plan marks its output
  // as a view of input 0 and sets no kernel.
  registry.add(OpDefinition{"reshape", 1, 1, 1, [](const std::vector<Shape>& in, const OpAttributes& attributes) {
                              OpPlan plan;
                              plan.outputShapes = reshapeShape(in, attributes);
                              plan.viewOfInput0 = true;
                              return plan;
                            }});
  registry.add(OpDefinition{"transpose", 1, 1, 1, transposePlan});
  registry.add(OpDefinition{"slice", 1, 1, 1, slicePlan});
  registry.add(OpDefinition{"concat", 1, OpDefinition::unboundedInputs, 1, concatPlan});
  // The input count is fixed at two, which is why gatherPlan can read in[1] without checking.
  registry.add(OpDefinition{"gather", 2, 2, 1, gatherPlan});
}

}  // namespace platform::ml
