#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/Tensor.hpp"

namespace platform::ml {

// Raised by an op's shape check or kernel; the graph adds which op and model it was.
class OpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What an op kind works out once, when a model loads, from those of its inputs that are
// constants: weights laid out for its kernel. The graph keeps it for its own life.
class OpPreparation {
 public:
  virtual ~OpPreparation() = default;
  // The op's inputs (by index) that every plan of the op, at every shape, reads only through
  // this preparation and never through its OpCall: a laid-out copy that stands in for them
  // completely. The graph releases such a constant's own memory when no other reader needs it,
  // and then binds no memory to it in a run (a kernel that read it would find null).
  virtual std::vector<std::size_t> standsInFor() const { return {}; }
};

// Typed, checked reads of an op's "attributes" object, and the op's preparation, if any.
class OpAttributes {
 public:
  explicit OpAttributes(const nlohmann::json& attributes, const OpPreparation* prepared = nullptr)
      : attributes_(attributes), prepared_(prepared) {}
  std::int64_t integer(const char* key, std::int64_t fallback) const;
  std::int64_t requiredInteger(const char* key) const;
  std::vector<std::int64_t> integers(const char* key, std::vector<std::int64_t> fallback) const;
  std::vector<std::int64_t> requiredIntegers(const char* key) const;
  double number(const char* key, double fallback) const;
  bool flag(const char* key, bool fallback) const;
  std::string text(const char* key, const std::string& fallback) const;
  bool has(const char* key) const { return attributes_.contains(key); }
  // What the op kind's `prepare` made for this op (see the contract), or null. It lives as long
  // as the graph, so a kernel may keep the pointer.
  const OpPreparation* prepared() const noexcept { return prepared_; }

 private:
  const nlohmann::json& attributes_;
  const OpPreparation* prepared_;
};

// The kernel contract
// -------------------
// An op kind has two parts. `plan` runs once per distinct set of input shapes (when a model
// loads, with the inputs' default shapes, and again the first time a prediction brings other
// shapes): it parses and checks the attributes, checks the input shapes and returns an OpPlan
// with the output shapes and a kernel bound to what it parsed. It throws OpError when the
// attributes or shapes do not agree. `plan` must not allocate anything proportional to the
// tensors: the runtime checks the shapes it returns against the model's memory budget before
// any memory is taken.
//
// An op kind may also have `prepare`, run once per op when the model loads (before any plan),
// with the values of those inputs that are constants: there it lays out constant weights for
// its kernel (a PackedMatrix), work that would otherwise be repeated on every call. Those
// packed weights live in the OpPreparation it returns, which the graph keeps beside its
// decoded constants, outside the plans and their budgets; every plan of the op reads it
// through OpAttributes::prepared(). A preparation is shared by every plan and every run at
// once: it is read-only, or guards what it caches. `prepare` must not keep pointers to the
// constants it is given: a constant the preparation stands in for (OpPreparation::standsInFor)
// is freed, or its file pages given back, once every op that reads it has been prepared. Each
// such input must then be read through the preparation by every plan, one row or many.
//
// The kernel runs on every prediction. It receives its inputs as read-only dense float32
// views and its outputs as writable dense float32 views that the runtime has already placed
// (in the run's arena, straight in a caller's output array, or in a state buffer), with the
// shapes the plan gave. Output memory is NOT zero-filled: a kernel writes every output element.
// A kernel must not keep pointers past its call, must not allocate per call what it can ask
// for as scratch (OpPlan::scratchElements floats, handed over uninitialised in OpCall::scratch),
// and throws OpError for a failure that depends on values (an index out of range).
//
// Aliasing. Outputs never overlap inputs unless the plan asks for it:
//  - `viewOfInput0`: output 0 is input 0's memory under a new shape (reshape); no kernel runs.
//  - `mayWriteInput0`: output 0 may be placed in input 0's memory when nothing later reads that
//    memory: a state updated in place, a buffer reused. The kernel must give the same result
//    whether out0.data() == in0.data() or not (skip the copy of input 0 when they are equal).
//    This is how slice_update writes one position of a key/value cache state at an offset read
//    from a tensor, without copying the cache.
// Every other output lies in memory no input of the same call uses.
struct OpCall {
  std::vector<const Tensor*> inputs;
  std::vector<Tensor*> outputs;
  float* scratch = nullptr;
};

using OpKernel = std::function<void(const OpCall& call)>;

struct OpPlan {
  std::vector<Shape> outputShapes;
  OpKernel kernel;  // empty only for a view
  bool viewOfInput0 = false;
  bool mayWriteInput0 = false;
  std::int64_t scratchElements = 0;
};

// One operation kind of the interpreter (see the contract above).
struct OpDefinition {
  std::string kind;
  std::size_t minInputs = 1;
  std::size_t maxInputs = 1;  // unboundedInputs for variadic ops
  std::size_t outputs = 1;
  std::function<OpPlan(const std::vector<Shape>& inputs, const OpAttributes& attributes)> plan;
  // Optional (see the contract): the inputs' declared shapes (those of constants; the others
  // may be empty), their values where they are constants (null for the others), and the
  // attributes; returns null when there is nothing to prepare. Throws OpError like `plan`.
  std::function<std::shared_ptr<const OpPreparation>(const std::vector<Shape>& inputs, const std::vector<const float*>& constants,
                                                     const OpAttributes& attributes)>
      prepare = {};

  static constexpr std::size_t unboundedInputs = std::numeric_limits<std::size_t>::max();
};

// The op kinds a model may use. The shared registry holds the built-in families; a later op
// family adds a register function called from OpRegistry's constructor.
class OpRegistry {
 public:
  static OpRegistry& shared();
  void add(OpDefinition definition);
  // The definition of `kind`, or null. The pointer stays valid for the registry's life.
  const OpDefinition* find(const std::string& kind) const;
  std::vector<std::string> kinds() const;

 private:
  OpRegistry();
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::unique_ptr<OpDefinition>> definitions_;
};

// Built-in families (Ops/*.cpp).
void registerElementwiseOps(OpRegistry& registry);
void registerShapeOps(OpRegistry& registry);
void registerReductionOps(OpRegistry& registry);
void registerNeuralOps(OpRegistry& registry);
void registerConditionalOps(OpRegistry& registry);
void registerIndexingOps(OpRegistry& registry);
void registerLayoutOps(OpRegistry& registry);
void registerConvolutionOps(OpRegistry& registry);
void registerRecurrentOps(OpRegistry& registry);
void registerQuantizationOps(OpRegistry& registry);

// Helpers shared by the op families.
namespace ops {
// Resolves a possibly negative axis against `rank`; throws OpError when out of range.
std::size_t axis(std::int64_t axis, std::size_t rank, const char* what = "axis");
void requireRank(const Shape& shape, std::size_t rank, const char* what);
void requireSame(const Shape& a, const Shape& b, const char* what);
// Output shape of a result element count checked against the runtime's tensor limit.
Shape checkedShape(Shape shape, const char* what);
// A plan with one output of `shape` computed by `kernel`.
OpPlan single(Shape shape, OpKernel kernel);
}  // namespace ops

}  // namespace platform::ml
