/*
 * Reads an op's JSON attributes with type checks, keeps the process-wide table of op kinds, and
 * supplies shape checks and a plan builder for the op families. The first call to shared() runs
 * the constructor, which passes the registry to the family functions so that they can call add().
 * Lookups then take a shared lock, and the pointer find() returns outlives that lock because
 * entries sit on the heap and are not erased or replaced. Bad attributes or shapes throw OpError,
 * while a kind registered twice throws std::logic_error.
 */
#include "Platform/ML/OpRegistry.hpp"

#include <mutex>

#include "Platform/ML/ModelDefinition.hpp"

namespace platform::ml {

using nlohmann::json;

namespace {

std::int64_t toInteger(const json& value, const char* key) {
  // Tested first because an unsigned value also passes is_number_integer(), and the conversion
  // below would wrap: 9223372036854775808 would come out negative.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw OpError(std::string("attribute \"") + key + "\" is too large");
  }
  if (!value.is_number_integer()) throw OpError(std::string("attribute \"") + key + "\" must be an integer");
  return value.get<std::int64_t>();
}

}  // namespace

std::int64_t OpAttributes::integer(const char* key, std::int64_t fallback) const {
  auto found = attributes_.find(key);
  return found == attributes_.end() ? fallback : toInteger(*found, key);
}

std::int64_t OpAttributes::requiredInteger(const char* key) const {
  // This check means the fallback of 0 below is never what the caller gets.
  if (!has(key)) throw OpError(std::string("attribute \"") + key + "\" is required");
  return integer(key, 0);
}

std::vector<std::int64_t> OpAttributes::integers(const char* key, std::vector<std::int64_t> fallback) const {
  auto found = attributes_.find(key);
  if (found == attributes_.end()) return fallback;
  if (!found->is_array()) throw OpError(std::string("attribute \"") + key + "\" must be a list of integers");
  std::vector<std::int64_t> values;
  // A list that is present but empty gives an empty result, not the fallback; callers check the
  // length themselves.
  for (const json& value : *found) values.push_back(toInteger(value, key));
  return values;
}

std::vector<std::int64_t> OpAttributes::requiredIntegers(const char* key) const {
  if (!has(key)) throw OpError(std::string("attribute \"") + key + "\" is required");
  return integers(key, {});
}

double OpAttributes::number(const char* key, double fallback) const {
  auto found = attributes_.find(key);
  if (found == attributes_.end()) return fallback;
  // Integers pass too, so 2 and 2.0 read the same here, whereas toInteger rejects 2.0.
  if (!found->is_number()) throw OpError(std::string("attribute \"") + key + "\" must be a number");
  return found->get<double>();
}

bool OpAttributes::flag(const char* key, bool fallback) const {
  auto found = attributes_.find(key);
  if (found == attributes_.end()) return fallback;
  if (!found->is_boolean()) throw OpError(std::string("attribute \"") + key + "\" must be true or false");
  return found->get<bool>();
}

std::string OpAttributes::text(const char* key, const std::string& fallback) const {
  auto found = attributes_.find(key);
  if (found == attributes_.end()) return fallback;
  if (!found->is_string()) throw OpError(std::string("attribute \"") + key + "\" must be a string");
  return found->get<std::string>();
}

OpRegistry::OpRegistry() {
  // The families must register through the reference they are given: calling shared() here would
  // re-enter the initialisation of its static.
  registerElementwiseOps(*this);
  registerShapeOps(*this);
  registerReductionOps(*this);
  registerNeuralOps(*this);
  registerConditionalOps(*this);
  registerIndexingOps(*this);
  registerLayoutOps(*this);
  registerConvolutionOps(*this);
  registerRecurrentOps(*this);
  registerQuantizationOps(*this);
}

OpRegistry& OpRegistry::shared() {
  static OpRegistry registry;
  return registry;
}

void OpRegistry::add(OpDefinition definition) {
  std::unique_lock lock(mutex_);
  // Definitions are never replaced: loaded graphs hold pointers to them.
  auto kind = definition.kind;
  if (definitions_.count(kind)) throw std::logic_error("op kind '" + kind + "' is registered twice");
  // The key needs its own copy, since the right side moves the definition, with its kind, before
  // the map is indexed.
  definitions_[kind] = std::make_unique<OpDefinition>(std::move(definition));
}

const OpDefinition* OpRegistry::find(const std::string& kind) const {
  std::shared_lock lock(mutex_);
  auto found = definitions_.find(kind);
  return found == definitions_.end() ? nullptr : found->second.get();
}

// Kinds come out in sorted order, as the map keeps them.
std::vector<std::string> OpRegistry::kinds() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> result;
  for (const auto& entry : definitions_) result.push_back(entry.first);
  return result;
}

std::size_t ops::axis(std::int64_t axis, std::size_t rank, const char* what) {
  const auto signedRank = static_cast<std::int64_t>(rank);
  // For rank 4 this accepts -4 to 3, and -1 becomes 3 below; rank 0 accepts no axis.
  if (axis < -signedRank || axis >= signedRank) {
    throw OpError(std::string(what) + " " + std::to_string(axis) + " is outside rank " + std::to_string(rank));
  }
  return static_cast<std::size_t>(axis < 0 ? axis + signedRank : axis);
}

void ops::requireRank(const Shape& shape, std::size_t rank, const char* what) {
  if (shape.size() != rank) {
    throw OpError(std::string(what) + " must have rank " + std::to_string(rank) + ", got " + describe(shape));
  }
}

void ops::requireSame(const Shape& a, const Shape& b, const char* what) {
  if (a != b) throw OpError(std::string(what) + ": shapes " + describe(a) + " and " + describe(b) + " differ");
}

// Hands the shape back so that the check can wrap the argument of single(), as conv2dPlan does.
Shape ops::checkedShape(Shape shape, const char* what) {
  if (!checkedElementCount(shape, maxTensorElements)) throw OpError(std::string(what) + ": result " + describe(shape) + " is too large");
  return shape;
}

// Leaves the aliasing flags off and scratch at 0; a plan that needs scratch sets scratchElements
// afterwards.
OpPlan ops::single(Shape shape, OpKernel kernel) {
  OpPlan plan;
  plan.outputShapes.push_back(std::move(shape));
  plan.kernel = std::move(kernel);
  return plan;
}

}  // namespace platform::ml
