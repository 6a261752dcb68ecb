#include "Platform/ML/Graph.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/DSP/Half.hpp"
#include "Platform/ML/NSError.hpp"

namespace platform::ml {

namespace {

std::vector<float> decodeConstant(const ConstantDecl& constant, const std::vector<std::uint8_t>& weights) {
  const auto count = static_cast<std::size_t>(elementCount(constant.tensor.shape));
  const std::uint8_t* bytes = weights.data() + constant.offset;
  std::vector<float> values(count);
  // Element by element through memcpy: offsets need not be aligned; the file is little-endian
  // like every processor this runs on.
  for (std::size_t i = 0; i < count; ++i) {
    switch (constant.tensor.dataType) {
      case MLMultiArrayDataType::float16: {
        std::uint16_t half;
        std::memcpy(&half, bytes + i * 2, 2);
        values[i] = dsp::halfToFloat(half);
        break;
      }
      case MLMultiArrayDataType::float32: std::memcpy(&values[i], bytes + i * 4, 4); break;
      case MLMultiArrayDataType::float64: {
        double value;
        std::memcpy(&value, bytes + i * 8, 8);
        values[i] = static_cast<float>(value);
        break;
      }
      case MLMultiArrayDataType::int32: {
        std::int32_t value;
        std::memcpy(&value, bytes + i * 4, 4);
        values[i] = static_cast<float>(value);
        break;
      }
    }
  }
  return values;
}

std::string opName(const OpNode& op, std::size_t index) {
  std::string name = "op #" + std::to_string(index) + " (" + op.kind;
  if (!op.outputs.empty()) name += " -> " + op.outputs.front();
  return name + ")";
}

}  // namespace

Graph::Graph(ModelDefinition definition, const std::vector<std::uint8_t>& weights) : definition_(std::move(definition)) {
  auto invalid = [](const std::string& what) { return mlerror::make(mlerror::invalidModel, "invalid model: " + what); };
  std::vector<Shape> shapes;
  auto define = [&](const std::string& name, const Shape& shape) {
    slots_[name] = shapes.size();
    shapes.push_back(shape);
    constants_.emplace_back();
  };
  for (const auto& input : definition_.inputs) define(input.name, input.shape);
  for (const auto& state : definition_.states) define(state.tensor.name, state.tensor.shape);
  for (const auto& constant : definition_.constants) {
    if (constant.offset > weights.size() || constant.length > weights.size() - constant.offset) {
      throw invalid("constant '" + constant.tensor.name + "' lies outside the weights");
    }
    define(constant.tensor.name, constant.tensor.shape);
    constants_.back() = Tensor::fromValues(constant.tensor.shape, decodeConstant(constant, weights));
  }

  const auto& registry = OpRegistry::shared();
  for (std::size_t index = 0; index < definition_.ops.size(); ++index) {
    const OpNode& op = definition_.ops[index];
    Step step{registry.find(op.kind), {}, {}, {}};
    if (!step.definition) throw invalid(opName(op, index) + ": unknown op \"" + op.kind + "\"");
    if (op.inputs.size() < step.definition->minInputs || op.inputs.size() > step.definition->maxInputs) {
      throw invalid(opName(op, index) + ": takes " + std::to_string(step.definition->minInputs) +
                    (step.definition->maxInputs == step.definition->minInputs ? "" : " or more") + " inputs, got " +
                    std::to_string(op.inputs.size()));
    }
    if (op.outputs.size() != step.definition->outputs) {
      throw invalid(opName(op, index) + ": makes " + std::to_string(step.definition->outputs) + " outputs, got " +
                    std::to_string(op.outputs.size()));
    }
    std::vector<Shape> inputShapes;
    for (const auto& name : op.inputs) {
      step.inputs.push_back(slots_.at(name));
      inputShapes.push_back(shapes[step.inputs.back()]);
    }
    std::vector<Shape> outputShapes;
    try {
      outputShapes = step.definition->inferShapes(inputShapes, OpAttributes(op.attributes));
    } catch (const std::exception& error) {
      throw invalid(opName(op, index) + ": " + error.what());
    }
    if (outputShapes.size() != op.outputs.size()) throw invalid(opName(op, index) + ": its shape rule gave the wrong number of outputs");
    for (std::size_t k = 0; k < op.outputs.size(); ++k) {
      define(op.outputs[k], outputShapes[k]);
      step.outputs.push_back(slots_.at(op.outputs[k]));
    }
    steps_.push_back(std::move(step));
  }

  for (const auto& shape : shapes) {
    largestTensorElements_ = std::max<std::uint64_t>(largestTensorElements_, static_cast<std::uint64_t>(elementCount(shape)));
  }
  std::vector<bool> kept(shapes.size(), false);
  for (const auto& output : definition_.outputs) {
    const std::size_t slot = slots_.at(output.name);
    kept[slot] = true;
    if (!output.constraint().accepts(shapes[slot])) {
      throw invalid("output '" + output.name + "' has shape " + describe(shapes[slot]) + ", declared " + describe(output.shape));
    }
  }
  for (const auto& state : definition_.states) {
    const std::size_t slot = slots_.at(state.update);
    kept[slot] = true;
    if (shapes[slot] != state.tensor.shape) {
      throw invalid("state '" + state.tensor.name + "' " + describe(state.tensor.shape) + " is updated from '" +
                    state.update + "' of shape " + describe(shapes[slot]));
    }
  }
  // Free each intermediate after its last reader so a run holds only live tensors.
  std::vector<std::size_t> lastUse(shapes.size(), steps_.size());
  for (std::size_t index = 0; index < steps_.size(); ++index) {
    for (auto slot : steps_[index].inputs) lastUse[slot] = index;
  }
  for (std::size_t slot = 0; slot < shapes.size(); ++slot) {
    if (!kept[slot] && lastUse[slot] < steps_.size()) steps_[lastUse[slot]].releaseAfter.push_back(slot);
  }
}

std::size_t Graph::slotOf(const std::string& name) const { return slots_.at(name); }

Graph::Result Graph::run(std::map<std::string, Tensor> inputs) const {
  std::vector<Tensor> slots = constants_;
  auto place = [&](const std::string& name, const Shape& declared) {
    auto found = inputs.find(name);
    if (found == inputs.end() || found->second.count() != elementCount(found->second.shape)) {
      throw mlerror::make(mlerror::featureType, "model input '" + name + "' is missing");
    }
    if (found->second.shape.size() != declared.size()) {
      throw mlerror::make(mlerror::invalidShape, "model input '" + name + "' has rank " +
                                                     std::to_string(found->second.shape.size()) + ", declared " + describe(declared));
    }
    slots[slotOf(name)] = std::move(found->second);
  };
  for (const auto& input : definition_.inputs) place(input.name, input.shape);
  for (const auto& state : definition_.states) place(state.tensor.name, state.tensor.shape);

  for (std::size_t index = 0; index < steps_.size(); ++index) {
    const Step& step = steps_[index];
    const OpNode& op = definition_.ops[index];
    try {
      std::vector<const Tensor*> arguments;
      std::vector<Shape> inputShapes;
      for (auto slot : step.inputs) {
        arguments.push_back(&slots[slot]);
        inputShapes.push_back(slots[slot].shape);
      }
      const OpAttributes attributes(op.attributes);
      const auto outputShapes = step.definition->inferShapes(inputShapes, attributes);
      auto results = step.definition->run(OpCall{arguments, attributes, outputShapes});
      for (std::size_t k = 0; k < step.outputs.size(); ++k) slots[step.outputs[k]] = std::move(results.at(k));
    } catch (const NSError&) {
      throw;
    } catch (const std::exception& error) {
      throw mlerror::make(mlerror::prediction, "prediction failed at " + opName(op, index) + ": " + error.what());
    }
    for (auto slot : step.releaseAfter) slots[slot] = Tensor{};
  }

  Result results;
  for (const auto& output : definition_.outputs) {
    const Tensor& tensor = slots[slotOf(output.name)];
    if (!output.constraint().accepts(tensor.shape)) {
      throw mlerror::make(mlerror::prediction, "model output '" + output.name + "' has shape " + describe(tensor.shape) +
                                                   ", outside its declared " + describe(output.shape));
    }
    results.outputs[output.name] = tensor;
  }
  for (const auto& state : definition_.states) results.states[state.tensor.name] = slots[slotOf(state.update)];
  return results;
}

}  // namespace platform::ml
