#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Platform/ML/ModelDefinition.hpp"
#include "Platform/ML/OpRegistry.hpp"
#include "Platform/ML/Tensor.hpp"

namespace platform::ml {

// The runnable form of a model: ops resolved to registry definitions, names to slots,
// constants decoded to float32. Immutable after construction, so any number of threads may
// run it at once; each run keeps its tensors in its own slot table.
class Graph {
 public:
  // Checks the graph: every op kind known, input counts, and every op's shape rule over the
  // inputs' default shapes (so attribute and shape mistakes fail at load); output and state
  // update shapes against their declarations. `weights` must hold the constants' extents
  // (ModelDefinition::parse checked them). Throws NSError (invalidModel).
  Graph(ModelDefinition definition, const std::vector<std::uint8_t>& weights);

  const ModelDefinition& definition() const noexcept { return definition_; }
  // Elements of the largest tensor a run holds at the inputs' default shapes.
  std::uint64_t largestTensorElements() const noexcept { return largestTensorElements_; }

  struct Result {
    std::map<std::string, Tensor> outputs;  // every model output, by name
    std::map<std::string, Tensor> states;   // every state's new value, by state name
  };
  // Runs the ops over `inputs` (every model input and state, by name). Throws NSError
  // (prediction) naming the op that failed.
  Result run(std::map<std::string, Tensor> inputs) const;

 private:
  struct Step {
    const OpDefinition* definition;
    std::vector<std::size_t> inputs;
    std::vector<std::size_t> outputs;
    std::vector<std::size_t> releaseAfter;  // slots no later step or result reads
  };

  std::size_t slotOf(const std::string& name) const;

  ModelDefinition definition_;
  std::map<std::string, std::size_t> slots_;
  std::vector<Tensor> constants_;  // by slot; empty for non-constants
  std::vector<Step> steps_;
  std::uint64_t largestTensorElements_ = 0;
};

}  // namespace platform::ml
