#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/ModelDefinition.hpp"
#include "Platform/ML/NSError.hpp"
#include "Platform/ML/OpRegistry.hpp"
#include "Platform/ML/Ops/StridedMatmul.hpp"
#include "Platform/ML/Tensor.hpp"

namespace platform::ml {

// The bytes of a model's weights file and whatever keeps them alive (a mapping of the file, or
// a copy made from memory).
struct WeightBytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::shared_ptr<const void> owner;
  // Gives the pages that hold bytes [offset, offset + length) back to the system, to be read
  // from the file again if touched. Set only for a file mapping: dropping the pages of a copy in
  // memory would lose its bytes.
  std::function<void(std::size_t offset, std::size_t length)> releasePages;
};

// Where a loaded graph's constants lie now (see MLModel.hpp for what each costs).
struct ConstantMemory {
  std::uint64_t viewedBytes = 0;   // of the weights, read in place by constants still held
  std::uint64_t decodedBytes = 0;  // of decoded copies still held
  std::size_t released = 0;        // constants whose own memory is gone (laid-out copies stand in)
  bool weightsHeld = false;        // the weights file's mapping (or the copy in memory) is kept
};

class GraphPlan;

// The runnable form of a model: ops resolved to registry definitions, names to slots,
// constants viewed in the weights (aligned float32) or decoded once per distinct extent, and
// what ops prepare once from their constant inputs (weights packed for their products). A
// constant that preparations stand in for wherever it is read is released at load: its decoded
// copy freed, its file pages given back, and the weights let go once no constant reads them.
// Immutable after construction apart from its plan cache, so any number of threads may run it
// at once.
class Graph {
 public:
  // Checks the graph: every op kind known, input counts, and a plan for the inputs' default
  // shapes (so attribute, shape and budget mistakes fail at load); output and state update
  // shapes against their declarations. Throws NSError (invalidModel, or resourceLimit when the
  // decoded constants or a prediction at the default shapes would exceed their budget).
  Graph(ModelDefinition definition, WeightBytes weights, const MLModelConfiguration& configuration);
  ~Graph();

  const ModelDefinition& definition() const noexcept { return definition_; }
  // Elements of the largest tensor a run holds at the inputs' default shapes.
  std::uint64_t largestTensorElements() const noexcept;
  // What the constants hold once loading is done; fixed from then on.
  ConstantMemory constantMemory() const noexcept;

  // The plan for inputs of these shapes (in the definition's input order): made once per
  // distinct shapes and cached. Throws NSError (prediction or resourceLimit) when the shapes do
  // not fit the graph or the budget.
  std::shared_ptr<const GraphPlan> plan(std::span<const MLMultiArray* const> inputs) const;

  // Runs `plan` over `inputs` (definition order; any type and strides), `states` (definition
  // order, the state's own arrays, updated in place) and writes every output into `outputs`
  // (definition order, shapes as GraphPlan::outputShape gives). Inputs are read before any
  // output element is written where an output array shares an input's memory. Throws NSError
  // (prediction) naming the op that failed; a run that fails part way may leave outputs and
  // states partly written.
  void run(const GraphPlan& plan, std::span<const MLMultiArray* const> inputs, std::span<MLMultiArray* const> states,
           std::span<MLMultiArray* const> outputs) const;

 private:
  friend class GraphPlan;
  struct Step {
    const OpDefinition* definition;
    std::vector<std::size_t> inputs;
    std::vector<std::size_t> outputs;
    std::shared_ptr<const OpPreparation> prepared;  // from the definition's `prepare`, if any
    // Folded into a neighbouring product: output 0 is input 0's memory (a transpose the
    // product reads or writes through strides, a scale or SiLU the product applies).
    bool foldedAway = false;
    ops::MatmulLayout layout;  // a matmul's, once ops around it are folded into it
  };

  // Where a constant's values come from: the weights read in place, or a decoded copy shared
  // by the constants of one extent (made when first needed, freed once all of them are
  // released).
  struct ConstantSource {
    const ConstantDecl* declaration;
    bool viewed = false;       // read in place in the weights
    std::size_t buffer = 0;    // otherwise its decoded copy in decoded_
    bool released = false;
  };

  void locateConstants();
  bool isConstant(std::size_t slot) const noexcept;
  const float* constantValues(std::size_t slot);
  void prepareSteps();
  bool standsInEverywhere(std::size_t slot, const std::vector<std::size_t>& readers) const;
  void releaseConstant(std::size_t slot);
  std::shared_ptr<const GraphPlan> makePlan(const std::vector<Shape>& inputShapes, mlerror::Code failure) const;
  void prepare(Step& step, const OpNode& op, std::size_t index);
  void planEnumeratedShapes(const std::vector<Shape>& defaults);
  void foldIntoProducts();
  OpPlan planStep(std::size_t index, const std::vector<Shape>& shapes) const;

  ModelDefinition definition_;
  MLModelConfiguration configuration_;
  WeightBytes weights_;                       // let go once no constant reads it in place
  std::vector<Shape> slotShapes_;             // declared shapes of inputs, states and constants
  std::vector<const float*> constants_;       // by slot; null for non-constants and released constants
  std::size_t firstConstant_ = 0;             // constants take the slots from here, in definition order
  std::vector<ConstantSource> sources_;       // by constant
  std::vector<std::unique_ptr<TensorBuffer>> decoded_;  // decoded copies; null until made and once freed
  std::vector<std::size_t> decodedUsers_;     // by decoded copy: its constants not yet released
  std::vector<Step> steps_;
  std::vector<std::size_t> outputSlots_;
  std::vector<std::size_t> updateSlots_;      // by state
  std::size_t slotCount_ = 0;
  // Bytes of arenas kept idle for later runs, by all plans: at most the live budget, so cached
  // plans never hold more memory than one prediction may use.
  mutable std::atomic<std::uint64_t> idleArenaBytes_{0};
  std::shared_ptr<const GraphPlan> defaultPlan_;  // plans go before the counter they update

  mutable std::mutex cacheMutex_;
  mutable std::vector<std::shared_ptr<const GraphPlan>> cache_;  // most recently used last
};

// Everything that depends on the input shapes: each op's bound kernel, every tensor's shape
// and where its memory lies, the size of a run's arena. Runs borrow arenas from the plan.
class GraphPlan {
 public:
  ~GraphPlan();
  const std::vector<Shape>& inputShapes() const noexcept { return inputShapes_; }
  const Shape& outputShape(std::size_t output) const { return slotShapes_[graph_->outputSlots_[output]]; }
  std::uint64_t largestTensorElements() const noexcept { return largestTensorElements_; }
  std::uint64_t arenaBytes() const noexcept { return arenaElements_ * sizeof(float); }

 private:
  friend class Graph;
  struct Arena;
  // Where a slot's memory lies in a run.
  struct Location {
    enum class Kind { arena, constant, input, state, sameAs } kind = Kind::arena;
    std::size_t index = 0;  // arena offset in floats, input or state number, or the slot aliased
  };
  struct StepPlan {
    OpPlan op;
    std::int64_t scratchOffset = 0;
  };

  GraphPlan(const Graph& graph, std::vector<Shape> inputShapes, mlerror::Code failure);
  std::unique_ptr<Arena> acquire() const;
  void release(std::unique_ptr<Arena> arena) const;

  const Graph* graph_;
  std::vector<Shape> inputShapes_;
  std::vector<Shape> slotShapes_;
  std::vector<Location> locations_;
  std::vector<std::int64_t> inputStaging_;  // arena offsets where inputs are converted
  std::vector<std::int64_t> stateStaging_;  // arena offsets for states that are not float32
  std::vector<std::int64_t> updateStaging_; // arena offsets for updates held in another state
  std::vector<bool> placeable_;             // by output: may be computed straight into its array
  std::vector<StepPlan> steps_;
  std::int64_t arenaElements_ = 0;
  std::uint64_t largestTensorElements_ = 0;

  mutable std::mutex poolMutex_;
  mutable std::vector<std::unique_ptr<Arena>> pool_;
};

}  // namespace platform::ml
