#include "Platform/ML/Graph.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "Platform/DSP/ComputeThreads.hpp"
#include "Platform/DSP/Half.hpp"

namespace platform::ml {

namespace {

constexpr std::size_t planCacheSize = 4;   // distinct input shapes kept planned
constexpr std::size_t arenaPoolSize = 2;   // idle arenas kept per plan for the next runs
constexpr std::int64_t arenaAlignment = 16;  // floats: 64 bytes
constexpr std::int64_t forever = std::numeric_limits<std::int64_t>::max();

// Decodes one constant into float32.
void decodeConstant(const ConstantDecl& constant, const std::uint8_t* bytes, float* values) {
  const auto count = static_cast<std::size_t>(elementCount(constant.tensor.shape));
  if (constant.int8) {
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(static_cast<std::int8_t>(bytes[i]));
    return;
  }
  if (constant.tensor.dataType == MLMultiArrayDataType::float16 && reinterpret_cast<std::uintptr_t>(bytes) % 2 == 0) {
    dsp::halfToFloat(reinterpret_cast<const std::uint16_t*>(bytes), values, count);
    return;
  }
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
}

std::string opName(const OpNode& op, std::size_t index) {
  std::string name = "op #" + std::to_string(index) + " (" + op.kind;
  if (!op.outputs.empty()) name += " -> " + op.outputs.front();
  return name + ")";
}

std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

// Offsets of a run's arena: blocks taken and given back as tensors come and go; the arena's
// size is the largest extent ever in use.
class ArenaLayout {
 public:
  std::int64_t take(std::int64_t elements) {
    const std::int64_t size = std::max<std::int64_t>(arenaAlignment, (elements + arenaAlignment - 1) / arenaAlignment * arenaAlignment);
    for (auto block = free_.begin(); block != free_.end(); ++block) {
      if (block->second >= size) {
        const std::int64_t offset = block->first;
        block->first += size;
        block->second -= size;
        if (block->second == 0) free_.erase(block);
        sizes_.emplace_back(offset, size);
        return offset;
      }
    }
    // Grow the arena, starting inside a free block that ends at the top.
    std::int64_t offset = end_;
    if (!free_.empty() && free_.back().first + free_.back().second == end_) {
      offset = free_.back().first;
      free_.pop_back();
    }
    end_ = offset + size;
    sizes_.emplace_back(offset, size);
    return offset;
  }

  void give(std::int64_t offset) {
    auto taken = std::find_if(sizes_.begin(), sizes_.end(), [offset](const auto& entry) { return entry.first == offset; });
    if (taken == sizes_.end()) return;
    const std::int64_t size = taken->second;
    sizes_.erase(taken);
    auto next = std::lower_bound(free_.begin(), free_.end(), std::make_pair(offset, std::int64_t{0}));
    next = free_.insert(next, {offset, size});
    // Merge with the neighbours so large tensors can reuse the space of several small ones.
    if (next + 1 != free_.end() && next->first + next->second == (next + 1)->first) {
      next->second += (next + 1)->second;
      free_.erase(next + 1);
    }
    if (next != free_.begin() && (next - 1)->first + (next - 1)->second == next->first) {
      (next - 1)->second += next->second;
      free_.erase(next);
    }
  }

  std::int64_t size() const noexcept { return end_; }

 private:
  std::vector<std::pair<std::int64_t, std::int64_t>> free_;   // (offset, size), by offset
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes_;  // taken blocks
  std::int64_t end_ = 0;
};

bool sameShapes(const std::vector<Shape>& planned, std::span<const MLMultiArray* const> inputs) {
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (planned[i] != inputs[i]->shape()) return false;
  }
  return true;
}

// True when `array` holds dense float32 values the interpreter can read or write in place.
bool denseFloats(const MLMultiArray& array) {
  return array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous();
}

// The bytes an array addresses, as [first, last).
std::pair<const char*, const char*> extent(const MLMultiArray& array) {
  std::int64_t last = 0;
  for (std::size_t i = 0; i < array.shape().size(); ++i) {
    if (array.shape()[i] == 0) return {nullptr, nullptr};
    last += (array.shape()[i] - 1) * array.strides()[i];
  }
  const char* first = static_cast<const char*>(array.dataPointer());
  return {first, first + (last + 1) * static_cast<std::int64_t>(elementSize(array.dataType()))};
}

bool overlaps(const MLMultiArray& a, const MLMultiArray& b) {
  const auto [a0, a1] = extent(a);
  const auto [b0, b1] = extent(b);
  return a0 && b0 && a0 < b1 && b0 < a1;
}

}  // namespace

// One run's memory: the arena and the tensors and calls that point into it, made once per
// arena so that a steady run allocates nothing.
struct GraphPlan::Arena {
  TensorBuffer memory;
  std::vector<Tensor> slots;
  std::vector<OpCall> calls;
  // A run's bookkeeping, sized once: by output, whether it is computed in its own array; by
  // slot, that array's memory; by state, where its new value lies.
  std::vector<char> placed;
  std::vector<float*> placedAt;
  std::vector<const float*> updates;
  explicit Arena(std::size_t elements) : memory(elements) {}
};

Graph::Graph(ModelDefinition definition, WeightBytes weights, const MLModelConfiguration& configuration)
    : definition_(std::move(definition)), configuration_(configuration), weights_(std::move(weights)) {
  auto invalid = [](const std::string& what) { return mlerror::make(mlerror::invalidModel, "invalid model: " + what); };
  std::map<std::string, std::size_t> slots;
  auto define = [&](const std::string& name, const Shape& shape) {
    slots[name] = slotCount_++;
    slotShapes_.push_back(shape);
    constants_.push_back(nullptr);
  };
  for (const auto& input : definition_.inputs) define(input.name, input.shape);
  for (const auto& state : definition_.states) define(state.tensor.name, state.tensor.shape);

  firstConstant_ = slotCount_;
  for (const auto& constant : definition_.constants) {
    if (constant.offset > weights_.size || constant.length > weights_.size - constant.offset) {
      throw invalid("constant '" + constant.tensor.name + "' lies outside the weights");
    }
    define(constant.tensor.name, constant.tensor.shape);
  }
  locateConstants();

  const auto& registry = OpRegistry::shared();
  for (std::size_t index = 0; index < definition_.ops.size(); ++index) {
    const OpNode& op = definition_.ops[index];
    Step step{registry.find(op.kind), {}, {}, nullptr, false, {}};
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
    for (const auto& name : op.inputs) step.inputs.push_back(slots.at(name));
    for (const auto& name : op.outputs) {
      define(name, {});
      step.outputs.push_back(slots.at(name));
    }
    steps_.push_back(std::move(step));
  }
  for (const auto& output : definition_.outputs) outputSlots_.push_back(slots.at(output.name));
  for (const auto& state : definition_.states) updateSlots_.push_back(slots.at(state.update));
  foldIntoProducts();
  prepareSteps();

  std::vector<Shape> defaults;
  for (const auto& input : definition_.inputs) defaults.push_back(input.shape);
  defaultPlan_ = makePlan(defaults, mlerror::invalidModel);
  cache_.push_back(defaultPlan_);
  planEnumeratedShapes(defaults);
}

// Aligned float32 constants are read straight from the weights; the others are decoded once
// per distinct extent, when first needed, within a budget that no honest file needs to exceed:
// decoding the whole weights file at the widest expansion its constants use (float16 ->
// float32 twice its size, int8 -> float32 four times) stays below it. The budget is checked
// here, before anything is decoded.
void Graph::locateConstants() {
  const bool anyInt8 = std::any_of(definition_.constants.begin(), definition_.constants.end(),
                                   [](const ConstantDecl& constant) { return constant.int8; });
  const std::uint64_t decodeBudget = (anyInt8 ? 4 : 2) * static_cast<std::uint64_t>(weights_.size) + 4096;
  std::uint64_t decodedBytes = 0;
  std::map<std::tuple<std::uint64_t, std::uint64_t, MLMultiArrayDataType, bool>, std::size_t> decodedExtents;
  for (const auto& constant : definition_.constants) {
    ConstantSource source{&constant};
    const std::uint8_t* bytes = weights_.data + constant.offset;
    if (!constant.int8 && constant.tensor.dataType == MLMultiArrayDataType::float32 &&
        reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) {
      source.viewed = true;
      constants_[firstConstant_ + sources_.size()] = reinterpret_cast<const float*>(bytes);
      sources_.push_back(source);
      continue;
    }
    const auto key = std::make_tuple(constant.offset, constant.length, constant.tensor.dataType, constant.int8);
    auto found = decodedExtents.find(key);
    if (found == decodedExtents.end()) {
      decodedBytes += static_cast<std::uint64_t>(elementCount(constant.tensor.shape)) * sizeof(float);
      if (decodedBytes > decodeBudget) {
        throw mlerror::make(mlerror::resourceLimit, "invalid model: its constants would decode to more than " +
                                                        std::to_string(decodeBudget) + " bytes (" + std::to_string(weights_.size) +
                                                        " bytes of weights); constant '" + constant.tensor.name +
                                                        "' overlaps others too often");
      }
      found = decodedExtents.emplace(key, decoded_.size()).first;
      decoded_.emplace_back();
      decodedUsers_.push_back(0);
    }
    source.buffer = found->second;
    ++decodedUsers_[source.buffer];
    sources_.push_back(source);
  }
}

bool Graph::isConstant(std::size_t slot) const noexcept { return slot >= firstConstant_ && slot - firstConstant_ < sources_.size(); }

// A decoded constant is made on first use: the one whose preparation comes next is decoded,
// laid out and freed before the next is decoded, so loading never holds all of both forms.
const float* Graph::constantValues(std::size_t slot) {
  const ConstantSource& source = sources_[slot - firstConstant_];
  if (source.viewed || source.released || constants_[slot]) return constants_[slot];
  auto& buffer = decoded_[source.buffer];
  if (!buffer) {
    const ConstantDecl& constant = *source.declaration;
    buffer = std::make_unique<TensorBuffer>(static_cast<std::size_t>(elementCount(constant.tensor.shape)));
    decodeConstant(constant, weights_.data + constant.offset, buffer->data());
    // The copy serves every reader from now on: the file's pages would only take memory.
    if (weights_.releasePages) weights_.releasePages(constant.offset, constant.length);
  }
  return constants_[slot] = buffer->data();
}

// Prepares every step in order (not the products folded into strided kernels: they multiply
// through the general kernel, and weights laid out for the packed one would only take memory).
// After a constant's last reader is prepared, the constant is released if every step that reads
// it has a preparation standing in for it there and it is no model output or state update;
// otherwise its values are made ready for the runs.
void Graph::prepareSteps() {
  std::vector<std::vector<std::size_t>> readers(slotCount_);  // steps, once each
  for (std::size_t index = 0; index < steps_.size(); ++index) {
    for (auto slot : steps_[index].inputs) {
      if (isConstant(slot) && (readers[slot].empty() || readers[slot].back() != index)) readers[slot].push_back(index);
    }
  }
  std::vector<bool> seenOutside(slotCount_, false);
  for (auto slot : outputSlots_) seenOutside[slot] = true;
  for (auto slot : updateSlots_) seenOutside[slot] = true;
  auto settle = [&](std::size_t slot) {
    if (!seenOutside[slot] && standsInEverywhere(slot, readers[slot])) releaseConstant(slot);
    else constantValues(slot);
  };
  for (std::size_t slot = firstConstant_; isConstant(slot); ++slot) {
    // Read by no op: released without being decoded, unless an output or a state's update
    // hands it out.
    if (readers[slot].empty()) settle(slot);
  }
  for (std::size_t index = 0; index < steps_.size(); ++index) {
    Step& step = steps_[index];
    if (!step.layout.strided()) prepare(step, definition_.ops[index], index);
    for (auto slot : step.inputs) {
      if (isConstant(slot) && readers[slot].back() == index && !sources_[slot - firstConstant_].released) settle(slot);
    }
  }
  const bool viewsLeft = std::any_of(sources_.begin(), sources_.end(), [](const ConstantSource& source) { return source.viewed && !source.released; });
  if (!viewsLeft) weights_ = {};
#ifdef __GLIBC__
  // A decoded copy freed between the laid-out copies made after it is a hole in the heap that
  // the allocator keeps resident: give such holes back to the system.
  const bool freedCopies = std::any_of(sources_.begin(), sources_.end(), [](const ConstantSource& source) { return !source.viewed && source.released; });
  if (freedCopies) malloc_trim(0);
#endif
}

bool Graph::standsInEverywhere(std::size_t slot, const std::vector<std::size_t>& readers) const {
  return std::all_of(readers.begin(), readers.end(), [&](std::size_t index) {
    const Step& step = steps_[index];
    if (!step.prepared) return false;
    const auto replaced = step.prepared->standsInFor();
    for (std::size_t k = 0; k < step.inputs.size(); ++k) {
      if (step.inputs[k] == slot && std::find(replaced.begin(), replaced.end(), k) == replaced.end()) return false;
    }
    return true;
  });
}

void Graph::releaseConstant(std::size_t slot) {
  ConstantSource& source = sources_[slot - firstConstant_];
  source.released = true;
  constants_[slot] = nullptr;
  if (source.viewed) {
    if (weights_.releasePages) weights_.releasePages(source.declaration->offset, source.declaration->length);
  } else if (--decodedUsers_[source.buffer] == 0) {
    decoded_[source.buffer].reset();
  }
}

ConstantMemory Graph::constantMemory() const noexcept {
  ConstantMemory memory;
  for (const auto& source : sources_) {
    if (source.released) ++memory.released;
    else if (source.viewed) memory.viewedBytes += source.declaration->length;
  }
  for (const auto& buffer : decoded_) {
    if (buffer) memory.decodedBytes += buffer->count() * sizeof(float);
  }
  memory.weightsHeld = weights_.owner != nullptr;
  return memory;
}

// Attention heads are split off and merged back by transposes that swap the two leading axes,
// and their scores scaled by a constant: products read and write such tensors in place through
// strides and take the scale as their alpha, so those ops copy nothing. A feed-forward block's
// SiLU is applied by the product as it writes its result, which saves a pass over it. An op is
// folded only where nothing else sees its result or the product's: a transpose read by products
// alone (or the one reader of a product's result), a multiply that is the one reader of an
// unbiased product's result by a one-element constant, a silu that is the one reader of a
// product's result, none of them a model output or state update.
void Graph::foldIntoProducts() {
  std::vector<std::vector<std::size_t>> readers(slotCount_);  // steps, once per operand read
  std::vector<std::int64_t> producer(slotCount_, -1);
  std::vector<bool> seenOutside(slotCount_, false);
  for (std::size_t index = 0; index < steps_.size(); ++index) {
    for (auto slot : steps_[index].inputs) readers[slot].push_back(index);
    for (auto slot : steps_[index].outputs) producer[slot] = static_cast<std::int64_t>(index);
  }
  for (auto slot : outputSlots_) seenOutside[slot] = true;
  for (auto slot : updateSlots_) seenOutside[slot] = true;
  const auto is = [&](std::int64_t index, const char* kind) { return index >= 0 && definition_.ops[static_cast<std::size_t>(index)].kind == kind; };
  const auto swapsLeadingAxes = [&](std::size_t index) {
    const auto& attributes = definition_.ops[index].attributes;
    return is(static_cast<std::int64_t>(index), "transpose") && attributes.contains("perm") &&
           attributes["perm"] == nlohmann::json::array({1, 0, 2});
  };
  const auto onlyReader = [&](std::size_t slot) { return !seenOutside[slot] && readers[slot].size() == 1; };

  for (std::size_t index = 0; index < steps_.size(); ++index) {
    Step& step = steps_[index];
    const std::size_t in = step.inputs.empty() ? 0 : step.inputs[0];
    if (swapsLeadingAxes(index)) {
      const std::size_t out = step.outputs[0];
      const auto& users = readers[out];
      const bool productsAlone = !seenOutside[out] && !users.empty() && std::all_of(users.begin(), users.end(), [&](std::size_t user) {
        const auto& operands = steps_[user].inputs;
        return is(static_cast<std::int64_t>(user), "matmul") && (operands.size() < 3 || operands[2] != out);
      });
      if (productsAlone) {
        for (auto user : users) {
          steps_[user].layout.headsFirstA |= steps_[user].inputs[0] == out;
          steps_[user].layout.headsFirstB |= steps_[user].inputs[1] == out;
        }
        step.foldedAway = true;
      } else if (is(producer[in], "matmul") && onlyReader(in)) {
        steps_[static_cast<std::size_t>(producer[in])].layout.headsFirstC = true;
        step.foldedAway = true;
      }
    } else if (is(static_cast<std::int64_t>(index), "mul") && is(producer[in], "matmul") && onlyReader(in)) {
      Step& product = steps_[static_cast<std::size_t>(producer[in])];
      const std::size_t factor = step.inputs[1];
      const bool scalar = product.inputs.size() == 2 && isConstant(factor) && elementCount(slotShapes_[factor]) == 1;
      const float value = scalar ? constantValues(factor)[0] : 0.0f;
      // Only a finite, non-zero factor: the product's kernel may skip its sum for an alpha of 0
      // (0 where an infinite product times 0 gives NaN), and an infinite or NaN alpha scales the
      // terms rather than their sum.
      if (scalar && std::isfinite(value) && value != 0.0f) {
        product.layout.alpha *= value;
        step.foldedAway = true;
      }
    } else if (is(static_cast<std::int64_t>(index), "silu") && is(producer[in], "matmul") && onlyReader(in)) {
      steps_[static_cast<std::size_t>(producer[in])].layout.silu = true;
      step.foldedAway = true;
    }
  }
}

OpPlan Graph::planStep(std::size_t index, const std::vector<Shape>& shapes) const {
  const Step& step = steps_[index];
  const OpAttributes attributes(definition_.ops[index].attributes, step.prepared.get());
  if (step.layout.folded()) return ops::foldedMatmulPlan(shapes, attributes, step.layout);
  OpPlan plan = step.definition->plan(shapes, attributes);
  if (step.foldedAway) {
    plan.kernel = nullptr;
    plan.viewOfInput0 = true;
    plan.mayWriteInput0 = false;
  }
  return plan;
}

void Graph::planEnumeratedShapes(const std::vector<Shape>& defaults) {
  // With one input of listed shapes, every shape it accepts is planned (and so checked) now.
  // Several such inputs are planned as predictions bring them: their lists need not combine
  // freely (two inputs may have to agree), so no combination is refused in advance.
  const auto listed = [](const TensorDecl& input) { return !input.enumeratedShapes.empty(); };
  if (std::count_if(definition_.inputs.begin(), definition_.inputs.end(), listed) != 1) return;
  const auto index = static_cast<std::size_t>(
      std::find_if(definition_.inputs.begin(), definition_.inputs.end(), listed) - definition_.inputs.begin());
  for (const auto& shape : definition_.inputs[index].enumeratedShapes) {
    if (shape == defaults[index]) continue;
    auto shapes = defaults;
    shapes[index] = shape;
    try {
      auto made = makePlan(shapes, mlerror::invalidModel);
      if (cache_.size() < planCacheSize) cache_.push_back(std::move(made));
    } catch (const NSError& error) {
      throw NSError(error.domain(), error.code(),
                    std::string(error.what()) + " (with input '" + definition_.inputs[index].name + "' of its listed shape " + describe(shape) + ")");
    }
  }
}

Graph::~Graph() = default;

void Graph::prepare(Step& step, const OpNode& op, std::size_t index) {
  if (!step.definition->prepare) return;
  std::vector<Shape> shapes;
  std::vector<const float*> constants;
  for (auto slot : step.inputs) {
    shapes.push_back(slotShapes_[slot]);
    constants.push_back(isConstant(slot) ? constantValues(slot) : nullptr);
  }
  try {
    step.prepared = step.definition->prepare(shapes, constants, OpAttributes(op.attributes));
  } catch (const NSError&) {
    throw;
  } catch (const std::exception& error) {
    throw mlerror::make(mlerror::invalidModel, "invalid model: " + opName(op, index) + ": " + error.what());
  }
}

std::uint64_t Graph::largestTensorElements() const noexcept { return defaultPlan_->largestTensorElements(); }

std::shared_ptr<const GraphPlan> Graph::makePlan(const std::vector<Shape>& inputShapes, mlerror::Code failure) const {
  return std::shared_ptr<const GraphPlan>(new GraphPlan(*this, inputShapes, failure));
}

std::shared_ptr<const GraphPlan> Graph::plan(std::span<const MLMultiArray* const> inputs) const {
  // The default shapes' plan never leaves: a model of fixed shapes finds it without the lock.
  if (sameShapes(defaultPlan_->inputShapes(), inputs)) return defaultPlan_;
  {
    std::lock_guard lock(cacheMutex_);
    for (auto entry = cache_.rbegin(); entry != cache_.rend(); ++entry) {
      if (sameShapes((*entry)->inputShapes(), inputs)) {
        auto found = *entry;
        if (entry != cache_.rbegin()) {
          cache_.erase(std::next(entry).base());
          cache_.push_back(found);
        }
        return found;
      }
    }
  }
  std::vector<Shape> shapes;
  for (const auto* input : inputs) shapes.push_back(input->shape());
  auto made = makePlan(shapes, mlerror::prediction);
  std::lock_guard lock(cacheMutex_);
  cache_.push_back(made);
  if (cache_.size() > planCacheSize) cache_.erase(cache_.begin());
  return made;
}

GraphPlan::GraphPlan(const Graph& graph, std::vector<Shape> inputShapes, mlerror::Code failure)
    : graph_(&graph), inputShapes_(std::move(inputShapes)), slotShapes_(graph.slotShapes_) {
  const ModelDefinition& definition = graph.definition_;
  const bool loading = failure == mlerror::invalidModel;
  auto fail = [&](const std::string& what) {
    return mlerror::make(failure, (loading ? "invalid model: " : "prediction failed at ") + what);
  };
  const MLModelConfiguration& budget = graph.configuration_;
  auto checkSize = [&](std::size_t slot, const std::string& what) {
    const auto elements = static_cast<std::uint64_t>(elementCount(slotShapes_[slot]));
    largestTensorElements_ = std::max(largestTensorElements_, elements);
    if (elements * sizeof(float) > budget.maximumTensorBytes) {
      throw mlerror::make(mlerror::resourceLimit, what + " of shape " + describe(slotShapes_[slot]) + " would take " +
                                                      std::to_string(elements * sizeof(float)) + " bytes, more than the model's " +
                                                      std::to_string(budget.maximumTensorBytes) + "-byte tensor limit");
    }
  };

  const std::size_t slotCount = graph.slotCount_;
  const std::size_t inputCount = definition.inputs.size();
  const std::size_t stateCount = definition.states.size();
  for (std::size_t i = 0; i < inputCount; ++i) slotShapes_[i] = inputShapes_[i];

  // How long each slot's value is needed: until its last reader, or to the end for outputs and
  // state updates.
  std::vector<std::int64_t> neededUntil(slotCount, -1);
  for (std::size_t index = 0; index < graph.steps_.size(); ++index) {
    for (auto slot : graph.steps_[index].inputs) neededUntil[slot] = static_cast<std::int64_t>(index);
  }
  std::vector<bool> isUpdate(slotCount, false);
  for (auto slot : graph.outputSlots_) neededUntil[slot] = forever;
  for (auto slot : graph.updateSlots_) {
    neededUntil[slot] = forever;
    isUpdate[slot] = true;
  }

  // Storage roots: every slot maps to the slot whose memory it shares.
  std::vector<std::size_t> root(slotCount);
  for (std::size_t slot = 0; slot < slotCount; ++slot) root[slot] = slot;
  std::vector<std::int64_t> rootNeeded = neededUntil;    // by root: the latest need of any sharer
  std::vector<std::int64_t> rootBlock(slotCount, -1);    // by root: its arena block, if any
  std::vector<bool> writable(slotCount, false);          // by root
  std::vector<bool> released(slotCount, false);          // by root
  std::vector<bool> computed(slotCount, false);          // written by a kernel, not a view
  ArenaLayout arena;
  locations_.resize(slotCount);

  for (std::size_t i = 0; i < inputCount; ++i) {
    checkSize(i, "model input '" + definition.inputs[i].name + "'");
    locations_[i] = {Location::Kind::input, i};
    // Inputs of another type or layout are converted here; the block goes with the input.
    inputStaging_.push_back(arena.take(elementCount(slotShapes_[i])));
    rootBlock[i] = inputStaging_.back();
  }
  for (std::size_t j = 0; j < stateCount; ++j) {
    const std::size_t slot = inputCount + j;
    checkSize(slot, "state '" + definition.states[j].tensor.name + "'");
    writable[slot] = true;  // ops may update a state in place once nothing reads its old value
    if (definition.states[j].tensor.dataType == MLMultiArrayDataType::float32) {
      locations_[slot] = {Location::Kind::state, j};
      stateStaging_.push_back(-1);
    } else {
      stateStaging_.push_back(arena.take(elementCount(slotShapes_[slot])));
      locations_[slot] = {Location::Kind::arena, static_cast<std::size_t>(stateStaging_.back())};
    }
  }
  // A released constant is bound to no memory (null), so a kernel that read it would fail
  // at once rather than read freed memory.
  for (std::size_t slot = graph.firstConstant_; graph.isConstant(slot); ++slot) locations_[slot] = {Location::Kind::constant, slot};

  auto releaseDead = [&](std::size_t slot, std::int64_t index) {
    const std::size_t r = root[slot];
    if (!released[r] && rootNeeded[r] <= index && rootBlock[r] >= 0 && r >= inputCount + stateCount) {
      arena.give(rootBlock[r]);
      released[r] = true;
    }
    if (!released[r] && r < inputCount && rootNeeded[r] <= index) {
      arena.give(rootBlock[r]);
      released[r] = true;
    }
  };
  auto share = [&](std::size_t slot, std::size_t with) {
    root[slot] = root[with];
    rootNeeded[root[slot]] = std::max(rootNeeded[root[slot]], neededUntil[slot]);
    locations_[slot] = {Location::Kind::sameAs, with};
  };

  for (std::size_t index = 0; index < graph.steps_.size(); ++index) {
    const Graph::Step& step = graph.steps_[index];
    const OpNode& op = definition.ops[index];
    std::vector<Shape> shapes;
    for (auto slot : step.inputs) shapes.push_back(slotShapes_[slot]);
    StepPlan planned;
    try {
      planned.op = graph.planStep(index, shapes);
    } catch (const NSError&) {
      throw;
    } catch (const std::exception& error) {
      throw fail(opName(op, index) + ": " + error.what());
    }
    if (planned.op.outputShapes.size() != step.outputs.size() || (!planned.op.kernel && !planned.op.viewOfInput0)) {
      throw fail(opName(op, index) + ": its plan gave the wrong number of outputs");
    }
    for (std::size_t k = 0; k < step.outputs.size(); ++k) {
      slotShapes_[step.outputs[k]] = planned.op.outputShapes[k];
      checkSize(step.outputs[k], "tensor '" + op.outputs[k] + "' of " + opName(op, index));
    }
    const std::size_t first = step.outputs[0];
    // An op without inputs (a range of a fixed size) plans neither a view nor an overwrite.
    const std::size_t in0 = step.inputs.empty() ? first : step.inputs[0];
    const bool sameCount = elementCount(slotShapes_[first]) == elementCount(slotShapes_[in0]);
    if (planned.op.viewOfInput0) {
      if (!sameCount) throw fail(opName(op, index) + ": a view must keep the element count");
      share(first, in0);
    } else if (planned.op.mayWriteInput0 && sameCount && writable[root[in0]] && rootNeeded[root[in0]] <= static_cast<std::int64_t>(index) &&
               std::count_if(step.inputs.begin(), step.inputs.end(), [&](std::size_t s) { return root[s] == root[in0]; }) == 1) {
      share(first, in0);
      computed[first] = true;
    }
    for (auto slot : step.outputs) {
      if (locations_[slot].kind == Location::Kind::sameAs) continue;
      rootBlock[slot] = arena.take(elementCount(slotShapes_[slot]));
      locations_[slot] = {Location::Kind::arena, static_cast<std::size_t>(rootBlock[slot])};
      writable[slot] = true;
      computed[slot] = true;
    }
    if (planned.op.scratchElements > 0) {
      planned.scratchOffset = arena.take(planned.op.scratchElements);
      arena.give(planned.scratchOffset);
    }
    steps_.push_back(std::move(planned));
    for (auto slot : step.inputs) releaseDead(slot, static_cast<std::int64_t>(index));
    for (auto slot : step.outputs) releaseDead(slot, static_cast<std::int64_t>(index));
  }

  for (std::size_t k = 0; k < definition.outputs.size(); ++k) {
    const auto& output = definition.outputs[k];
    const std::size_t slot = graph.outputSlots_[k];
    if (!output.constraint().accepts(slotShapes_[slot])) {
      throw fail(loading ? "output '" + output.name + "' has shape " + describe(slotShapes_[slot]) + ", declared " + describe(output.shape)
                         : "the end: model output '" + output.name + "' has shape " + describe(slotShapes_[slot]) +
                               ", outside its declared " + describe(output.shape));
    }
    placeable_.push_back(computed[slot] && !isUpdate[slot]);
  }
  for (std::size_t j = 0; j < stateCount; ++j) {
    const auto& state = definition.states[j];
    const std::size_t update = graph.updateSlots_[j];
    if (slotShapes_[update] != state.tensor.shape) {
      throw fail((loading ? "" : "the end: ") + std::string("state '") + state.tensor.name + "' " + describe(state.tensor.shape) +
                 " is updated from '" + state.update + "' of shape " + describe(slotShapes_[update]));
    }
    // An update held in another state's memory is set aside first, so that states that trade
    // values do not overwrite each other.
    const std::size_t holder = root[update];
    const bool otherState = holder >= inputCount && holder < inputCount + stateCount && holder != inputCount + j;
    updateStaging_.push_back(otherState ? arena.take(elementCount(state.tensor.shape)) : -1);
  }

  arenaElements_ = arena.size();
  // States stay in memory through the run beside the arena.
  std::uint64_t liveBytes = arenaBytes();
  for (const auto& state : definition.states) {
    if (state.tensor.dataType == MLMultiArrayDataType::float32) liveBytes += static_cast<std::uint64_t>(elementCount(state.tensor.shape)) * sizeof(float);
  }
  if (liveBytes > budget.maximumLiveTensorBytes) {
    throw mlerror::make(mlerror::resourceLimit, "a prediction of this model would hold " + megabytes(liveBytes) +
                                                    " of tensors at once, more than the model's " +
                                                    megabytes(budget.maximumLiveTensorBytes) + " limit");
  }
}

std::unique_ptr<GraphPlan::Arena> GraphPlan::acquire() const {
  {
    std::lock_guard lock(poolMutex_);
    if (!pool_.empty()) {
      auto arena = std::move(pool_.back());
      pool_.pop_back();
      graph_->idleArenaBytes_ -= arenaBytes();
      return arena;
    }
  }
  auto arena = std::make_unique<Arena>(static_cast<std::size_t>(arenaElements_));
  arena->slots.reserve(slotShapes_.size());
  for (const auto& shape : slotShapes_) arena->slots.emplace_back(shape, nullptr);
  const Graph& graph = *graph_;
  for (std::size_t index = 0; index < steps_.size(); ++index) {
    OpCall call;
    for (auto slot : graph.steps_[index].inputs) call.inputs.push_back(&arena->slots[slot]);
    for (auto slot : graph.steps_[index].outputs) call.outputs.push_back(&arena->slots[slot]);
    call.scratch = arena->memory.data() + steps_[index].scratchOffset;
    arena->calls.push_back(std::move(call));
  }
  arena->placed.resize(placeable_.size());
  arena->placedAt.resize(slotShapes_.size());
  arena->updates.resize(updateStaging_.size());
  return arena;
}

void GraphPlan::release(std::unique_ptr<Arena> arena) const {
  std::lock_guard lock(poolMutex_);
  if (pool_.size() >= arenaPoolSize) return;
  const std::uint64_t idle = graph_->idleArenaBytes_ += arenaBytes();
  if (idle > graph_->configuration_.maximumLiveTensorBytes) {
    graph_->idleArenaBytes_ -= arenaBytes();
    return;
  }
  pool_.push_back(std::move(arena));
}

GraphPlan::~GraphPlan() { graph_->idleArenaBytes_ -= pool_.size() * arenaBytes(); }

void Graph::run(const GraphPlan& plan, std::span<const MLMultiArray* const> inputs, std::span<MLMultiArray* const> states,
                std::span<MLMultiArray* const> outputs) const {
  // Opened first, so the workers' wake-up overlaps staging the inputs and the first ops.
  const dsp::ComputeThreads::Ready ready;
  struct Lease {
    const GraphPlan& plan;
    std::unique_ptr<GraphPlan::Arena> arena;
    ~Lease() { plan.release(std::move(arena)); }
  } lease{plan, plan.acquire()};
  GraphPlan::Arena& arena = *lease.arena;
  float* base = arena.memory.data();

  // Inputs that fit are read where they lie; the others are converted into the arena.
  const std::size_t stateCount = states.size();
  auto inputValues = [&](std::size_t i) -> float* {
    if (denseFloats(*inputs[i])) return static_cast<float*>(inputs[i]->dataPointer());
    float* staged = base + plan.inputStaging_[i];
    inputs[i]->readFloats(staged);
    return staged;
  };
  for (std::size_t j = 0; j < stateCount; ++j) {
    if (plan.stateStaging_[j] >= 0) states[j]->readFloats(base + plan.stateStaging_[j]);
  }
  // An output is computed straight into its array when the array is dense float32 and shares
  // no memory with an input or a state (which later ops may still read).
  auto& placed = arena.placed;
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    placed[k] = false;
    if (!plan.placeable_[k] || !denseFloats(*outputs[k])) continue;
    bool clear = true;
    for (const auto* input : inputs) clear = clear && !overlaps(*input, *outputs[k]);
    for (const auto* state : states) clear = clear && !overlaps(*state, *outputs[k]);
    placed[k] = clear;
  }

  // Slots resolve in slot order, so a slot that shares an earlier one's memory (a view, or an
  // op writing over its input) finds that slot's final memory, a placed output's array
  // included. A placed output computed over its input's memory is moved to its array alone: its
  // kernel still reads the input where it lies.
  auto& placedAt = arena.placedAt;
  std::fill(placedAt.begin(), placedAt.end(), nullptr);
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    if (placed[k]) placedAt[outputSlots_[k]] = static_cast<float*>(outputs[k]->dataPointer());
  }
  using Kind = GraphPlan::Location::Kind;
  for (std::size_t slot = 0; slot < arena.slots.size(); ++slot) {
    const auto& location = plan.locations_[slot];
    float* values = placedAt[slot];
    if (!values) {
      switch (location.kind) {
        case Kind::arena: values = base + location.index; break;
        case Kind::constant: values = const_cast<float*>(constants_[slot]); break;  // read-only: never a kernel output
        case Kind::input: values = inputValues(location.index); break;
        case Kind::state: values = static_cast<float*>(states[location.index]->dataPointer()); break;
        case Kind::sameAs: values = arena.slots[location.index].values; break;
      }
    }
    arena.slots[slot].values = values;
  }

  for (std::size_t index = 0; index < steps_.size(); ++index) {
    const auto& step = plan.steps_[index];
    if (!step.op.kernel) continue;  // a view: its memory is its input's
    try {
      step.op.kernel(arena.calls[index]);
    } catch (const NSError&) {
      throw;
    } catch (const std::exception& error) {
      throw mlerror::make(mlerror::prediction, "prediction failed at " + opName(definition_.ops[index], index) + ": " + error.what());
    }
  }

  for (std::size_t k = 0; k < outputs.size(); ++k) {
    if (!placed[k]) outputs[k]->writeFloats(arena.slots[outputSlots_[k]].data());
  }
  auto& updates = arena.updates;
  for (std::size_t j = 0; j < stateCount; ++j) {
    updates[j] = arena.slots[updateSlots_[j]].data();
    if (plan.updateStaging_[j] >= 0) {
      float* staged = base + plan.updateStaging_[j];
      std::memcpy(staged, updates[j], static_cast<std::size_t>(elementCount(states[j]->shape())) * sizeof(float));
      updates[j] = staged;
    }
  }
  for (std::size_t j = 0; j < stateCount; ++j) {
    // A state updated in place already holds its new value.
    if (updates[j] != states[j]->dataPointer()) states[j]->writeFloats(updates[j]);
  }
}

}  // namespace platform::ml
