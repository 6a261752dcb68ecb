/*
 * Hangs a stack of matrix products onto a model that is still being written, tied to the input at
 * one end and to the output at the other. The caller declares its input, writes its own result
 * under the name beforeWork gives, then calls addModelWork, which chains the tensors work_0,
 * work_1 and so on and joins the end of the chain to that result under the real output name. Both
 * functions must get the same work and output, since that name is the one link between them.
 */
#include "tests/support/ModelWork.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "tests/support/RandomValues.hpp"

namespace testing_support {

using platform::ml::MLMultiArrayDataType;
using platform::ml::ModelWriter;

namespace {

constexpr auto modelWorkFloat = MLMultiArrayDataType::float32;

std::vector<float> modelWorkWeights(std::int64_t count, float bound, unsigned seed) {
  return uniformRandomValues(static_cast<std::size_t>(count), bound, seed);
}

// Looks only at inputs already declared on the writer, so the builder has to declare its input
// before it adds work.
std::int64_t modelWorkInputRank(const ModelWriter& writer, const std::string& input) {
  for (const auto& declared : writer.definition().inputs) {
    if (declared.name == input) return static_cast<std::int64_t>(declared.shape.size());
  }
  throw std::invalid_argument("model work: the model has no input \"" + input + "\"");
}

// `rank` is exclusive: (1, 3) gives axes 1 and 2, which leaves the window dimension unsummed.
std::vector<std::int64_t> modelWorkAxes(std::int64_t first, std::int64_t rank) {
  std::vector<std::int64_t> axes;
  for (std::int64_t axis = first; axis < rank; ++axis) axes.push_back(axis);
  return axes;
}

}  // namespace

std::string beforeWork(const ModelWork& work, const std::string& output) {
  return work.none() ? output : "work_before_" + output;
}

void addModelWork(ModelWriter& writer, const ModelWork& work, const std::string& input, const std::string& output) {
  if (work.none()) return;
  // The input's sum times zero joins the first block: the stack cannot run before the input.
  // Batched, each window's own sum makes its own copy of the block ([windows, rows, width]).
  const std::int64_t rank = modelWorkInputRank(writer, input);
  writer.constant("work_zero", modelWorkFloat, {1}, {0.0f})
      .constant("work_block", modelWorkFloat, {work.rows, work.width}, modelWorkWeights(work.rows * work.width, 1.0f, 1))
      .op("cast", {input}, {"work_input"}, {{"dtype", "float32"}})
      .op("reduce_sum", {"work_input"}, {"work_inputSum"}, {{"axes", modelWorkAxes(work.batched ? 1 : 0, rank)}, {"keepdims", false}})
      .op("reshape", {"work_inputSum"}, {"work_inputScalar"}, {{"shape", work.batched ? std::vector<std::int64_t>{-1, 1, 1} : std::vector<std::int64_t>{1}}})
      .op("mul", {"work_inputScalar", "work_zero"}, {"work_inputZero"})
      .op("add", {"work_block", "work_inputZero"}, {"work_0"});
  // Weights scaled so that a product keeps the block's spread and few values reach the clip.
  const float bound = 1.7f / std::sqrt(static_cast<float>(work.width));
  // At least 1, because none() has already returned for fewer than one layer; the modulo below
  // relies on it.
  const std::int64_t stored = std::min<std::int64_t>(work.layers, 4);
  for (std::int64_t matrix = 0; matrix < stored; ++matrix) {
    writer.constant("work_weights" + std::to_string(matrix), modelWorkFloat, {work.width, work.width},
                    modelWorkWeights(work.width * work.width, bound, static_cast<unsigned>(matrix + 2)));
  }
  // With 6 layers the weights are taken as 0, 1, 2, 3, 0, 1, and the chain ends in work_6.
  for (std::int64_t layer = 0; layer < work.layers; ++layer) {
    const std::string in = "work_" + std::to_string(layer), out = "work_" + std::to_string(layer + 1);
    const std::string weights = "work_weights" + std::to_string(layer % stored);
    writer.op("matmul", {in, weights}, {out + "_product"})
        .op("clip", {out + "_product"}, {out}, {{"min", -1.0}, {"max", 1.0}});
  }
  const std::string last = "work_" + std::to_string(work.layers);
  // Sums over the windows too when batched, so a single zero of shape [1] broadcasts onto an
  // output of whatever shape.
  writer.op("reduce_sum", {last}, {"work_sum"}, {{"axes", modelWorkAxes(0, work.batched ? 3 : 2)}, {"keepdims", false}})
      .op("reshape", {"work_sum"}, {"work_scalar"}, {{"shape", {1}}})
      .op("mul", {"work_scalar", "work_zero"}, {"work_nothing"})
      .op("add", {beforeWork(work, output), "work_nothing"}, {output});
}

}  // namespace testing_support
