#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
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

// Typed, checked reads of an op's "attributes" object.
class OpAttributes {
 public:
  explicit OpAttributes(const nlohmann::json& attributes) : attributes_(attributes) {}
  std::int64_t integer(const char* key, std::int64_t fallback) const;
  std::int64_t requiredInteger(const char* key) const;
  std::vector<std::int64_t> integers(const char* key, std::vector<std::int64_t> fallback) const;
  std::vector<std::int64_t> requiredIntegers(const char* key) const;
  double number(const char* key, double fallback) const;
  bool flag(const char* key, bool fallback) const;
  std::string text(const char* key, const std::string& fallback) const;
  bool has(const char* key) const { return attributes_.contains(key); }

 private:
  const nlohmann::json& attributes_;
};

// What a kernel sees: its input tensors, attributes and the output shapes its shape rule gave.
struct OpCall {
  std::vector<const Tensor*> inputs;
  const OpAttributes& attributes;
  const std::vector<Shape>& outputShapes;
};

// One operation kind of the interpreter. `inferShapes` checks the attributes and input shapes
// and returns the output shapes (throwing OpError when they do not agree); it runs when a
// model loads (with the default input shapes) and before every kernel call, so kernels may rely
// on their inputs' shapes. `run` computes the outputs.
struct OpDefinition {
  std::string kind;
  std::size_t minInputs = 1;
  std::size_t maxInputs = 1;  // unboundedInputs for variadic ops
  std::size_t outputs = 1;
  std::function<std::vector<Shape>(const std::vector<Shape>& inputs, const OpAttributes& attributes)> inferShapes;
  std::function<std::vector<Tensor>(const OpCall& call)> run;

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

// Helpers shared by the op families.
namespace ops {
// Resolves a possibly negative axis against `rank`; throws OpError when out of range.
std::size_t axis(std::int64_t axis, std::size_t rank, const char* what = "axis");
void requireRank(const Shape& shape, std::size_t rank, const char* what);
void requireSame(const Shape& a, const Shape& b, const char* what);
}  // namespace ops

}  // namespace platform::ml
