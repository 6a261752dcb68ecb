/*
 * Turns JSON model descriptions into ModelDefinition values and back, and derives the feature
 * descriptions from them. parse() reads tensors first, then ops, then outputs, collecting names in
 * one set as it goes, so ops and outputs are checked against what has been defined by then. Small
 * helpers fetch and type-check single fields, and problems leave through fail() as an invalidModel
 * error that says where they lie. toJson() writes the same layout without checking it, while
 * description() covers inputs, outputs and states but leaves out constants and ops.
 */
#include "Platform/ML/ModelDefinition.hpp"

#include <algorithm>
#include <set>

#include "Platform/ML/NSError.hpp"

namespace platform::ml {

using nlohmann::json;

namespace {

// Being [[noreturn]] lets callers test, call fail() and go on without an else: field()
// dereferences its iterator right after the check.
[[noreturn]] void fail(const std::string& what) {
  throw mlerror::make(mlerror::invalidModel, "invalid model description: " + what);
}

// `where` names the enclosing object for the message. The result refers into `object`, so it is
// valid only while that document lives unchanged.
const json& field(const json& object, const char* key, const std::string& where) {
  auto found = object.find(key);
  if (found == object.end()) fail(where + " has no \"" + key + "\"");
  return *found;
}

std::string text(const json& object, const char* key, const std::string& where) {
  const json& value = field(object, key, where);
  if (!value.is_string()) fail(where + ": \"" + key + "\" must be a string");
  return value.get<std::string>();
}

// The parser stores whole numbers without a minus sign as unsigned, so that form is tested first:
// 9223372036854775808 is one past INT64_MAX and would turn negative in the cast. A number written
// as 3.0 is a float and is refused.
std::int64_t integer(const json& value, const std::string& what) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) fail(what + " is too large");
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (!value.is_number_integer()) fail(what + " must be an integer");
  return value.get<std::int64_t>();
}

std::uint64_t unsignedInteger(const json& object, const char* key, const std::string& where) {
  const json& value = field(object, key, where);
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    fail(where + ": \"" + key + "\" must be a non-negative integer");
  }
  return value.get<std::uint64_t>();
}

const json& array(const json& object, const char* key, const std::string& where, bool required) {
  // Returned by reference, so it must be static; an absent optional list then reads like an empty
  // one.
  static const json empty = json::array();
  auto found = object.find(key);
  if (found == object.end()) {
    if (required) fail(where + " has no \"" + key + "\"");
    return empty;
  }
  if (!found->is_array()) fail(where + ": \"" + key + "\" must be an array");
  return *found;
}

// The list itself may be empty, which lets an op have no inputs; its entries must be non-empty
// strings.
std::vector<std::string> names(const json& object, const char* key, const std::string& where) {
  std::vector<std::string> result;
  for (const json& entry : array(object, key, where, true)) {
    if (!entry.is_string() || entry.get_ref<const std::string&>().empty()) {
      fail(where + ": \"" + key + "\" must list non-empty names");
    }
    result.push_back(entry.get<std::string>());
  }
  return result;
}

TensorDecl tensor(const json& entry, const std::string& kind, std::size_t index) {
  // Errors cite the position, as in "input #0", until the name is known, and the name from then
  // on.
  std::string where = kind + " #" + std::to_string(index);
  if (!entry.is_object()) fail(where + " must be an object");
  TensorDecl definition;
  definition.name = text(entry, "name", where);
  if (definition.name.empty()) fail(where + " has an empty name");
  where = kind + " '" + definition.name + "'";
  const std::string typeName = text(entry, "dtype", where);
  const auto type = dataTypeNamed(typeName);
  if (!type) fail(where + ": unknown dtype \"" + typeName + "\"");
  definition.dataType = *type;
  const json& shape = array(entry, "shape", where, true);
  // An empty shape is refused, so a single value needs shape [1].
  if (shape.empty() || shape.size() > maxRank) {
    fail(where + ": shape must have 1 to " + std::to_string(maxRank) + " dimensions");
  }
  for (const json& dimension : shape) definition.shape.push_back(integer(dimension, where + ": a dimension"));
  if (!checkedElementCount(definition.shape, maxTensorElements)) {
    fail(where + ": shape " + describe(definition.shape) + " is negative or too large");
  }
  // An empty list counts as no ranges, just like a missing key.
  const json& ranges = array(entry, "ranges", where, false);
  if (!ranges.empty()) {
    if (ranges.size() != shape.size()) fail(where + ": \"ranges\" must have one entry per dimension");
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const json& range = ranges[i];
      if (!range.is_array() || range.size() != 2) fail(where + ": a range must be [lower, upper]");
      DimensionRange parsed{integer(range[0], where + ": a range bound"), integer(range[1], where + ": a range bound")};
      // -1 is the one negative upper bound accepted and means no limit: [1, -1] passes, while [1,
      // -2] and [4, 2] fail.
      const bool bounded = parsed.upperBound >= 0;
      if (parsed.lowerBound < 0 || (bounded && parsed.upperBound < parsed.lowerBound) || (!bounded && parsed.upperBound != -1)) {
        fail(where + ": range [" + std::to_string(parsed.lowerBound) + ", " + std::to_string(parsed.upperBound) +
             "] is not valid");
      }
      if (!parsed.contains(definition.shape[i])) fail(where + ": default shape " + describe(definition.shape) + " lies outside its ranges");
      definition.ranges.push_back(parsed);
    }
  }
  const json& shapes = array(entry, "shapes", where, false);
  if (!shapes.empty() && !ranges.empty()) fail(where + ": \"ranges\" and \"shapes\" exclude each other");
  for (const json& listed : shapes) {
    if (!listed.is_array() || listed.size() != shape.size()) fail(where + ": each of \"shapes\" must have the default shape's rank");
    Shape candidate;
    for (const json& dimension : listed) candidate.push_back(integer(dimension, where + ": a dimension of \"shapes\""));
    if (!checkedElementCount(candidate, maxTensorElements)) fail(where + ": shape " + describe(candidate) + " is negative or too large");
    definition.enumeratedShapes.push_back(std::move(candidate));
  }
  // The default must be repeated in the list: shape [1, 4] with "shapes" [[1, 8], [1, 16]] fails.
  if (!shapes.empty() && std::find(definition.enumeratedShapes.begin(), definition.enumeratedShapes.end(), definition.shape) ==
                             definition.enumeratedShapes.end()) {
    fail(where + ": default shape " + describe(definition.shape) + " is not among its \"shapes\"");
  }
  return definition;
}

}  // namespace

// With neither list set, shapeConstraint keeps its default. A parsed tensor has at most one of the
// two; where code fills in both, the enumerated type wins because it is assigned last.
MLMultiArrayConstraint TensorDecl::constraint() const {
  MLMultiArrayConstraint constraint;
  constraint.shape = shape;
  constraint.dataType = dataType;
  if (!ranges.empty()) {
    constraint.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
    constraint.shapeConstraint.sizeRangeForDimension = ranges;
  }
  if (!enumeratedShapes.empty()) {
    constraint.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
    constraint.shapeConstraint.enumeratedShapes = enumeratedShapes;
  }
  return constraint;
}

// Stops at the first problem, so a returned definition has passed all the checks. Op kinds and the
// contents of attributes are not examined.
ModelDefinition ModelDefinition::parse(std::string_view bytes, std::uint64_t weightsSize) {
  if (bytes.size() > maxDescriptionBytes) fail("larger than " + std::to_string(maxDescriptionBytes) + " bytes");
  // Nesting is bounded so that copying or printing the document cannot exhaust the stack.
  constexpr int maxDepth = 64;
  // Once this is set the callback returns false for whatever follows, so those values are dropped
  // instead of stored. The parser does not throw for that, hence the test after it, which must
  // come before `root` is used because parts of it are then missing.
  bool tooDeep = false;
  json root;
  try {
    root = json::parse(bytes.begin(), bytes.end(), [&](int depth, json::parse_event_t, json&) {
      if (depth > maxDepth) tooDeep = true;
      return !tooDeep;
    });
  } catch (const json::exception& error) {
    fail(std::string("not JSON (") + error.what() + ")");
  }
  if (tooDeep) fail("nested deeper than " + std::to_string(maxDepth) + " levels");
  if (!root.is_object()) fail("the top level must be an object");
  const std::string format = text(root, "format", "the model");
  if (format != modelFormatName) fail("unknown format \"" + format + "\"");
  const std::int64_t version = integer(field(root, "version", "the model"), "\"version\"");
  if (version != modelFormatVersion) fail("unsupported format version " + std::to_string(version));

  ModelDefinition definition;
  std::set<std::string> defined;
  // Inputs, states, constants and op outputs share one namespace, so a name stands for exactly one
  // tensor.
  auto define = [&](const std::string& name, const std::string& kind) {
    if (!defined.insert(name).second) fail(kind + " '" + name + "' reuses a name already defined");
  };
  const json& inputs = array(root, "inputs", "the model", true);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    definition.inputs.push_back(tensor(inputs[i], "input", i));
    define(definition.inputs.back().name, "input");
  }
  const json& states = array(root, "states", "the model", false);
  for (std::size_t i = 0; i < states.size(); ++i) {
    StateDecl state{tensor(states[i], "state", i), {}};
    if (state.tensor.flexible()) fail("state '" + state.tensor.name + "' must have a fixed shape");
    // The update name is not looked up yet, since it may be an op output and ops are read further
    // down.
    state.update = text(states[i], "update", "state '" + state.tensor.name + "'");
    define(state.tensor.name, "state");
    definition.states.push_back(std::move(state));
  }
  const json& constants = array(root, "constants", "the model", false);
  for (std::size_t i = 0; i < constants.size(); ++i) {
    // int8 exists only as a stored type of constants; it is read as float32 like the others.
    json entry = constants[i];
    // contains() comes first because operator[] on a mutable object would insert a null "dtype".
    // The change is made to the copy, and constants[i] stays as written.
    const bool int8 = entry.is_object() && entry.contains("dtype") && entry["dtype"] == "int8";
    if (int8) entry["dtype"] = "float32";
    ConstantDecl constant{tensor(entry, "constant", i), 0, 0, int8};
    const std::string where = "constant '" + constant.tensor.name + "'";
    if (constant.tensor.flexible()) fail(where + " must have a fixed shape");
    constant.offset = unsignedInteger(constants[i], "offset", where);
    constant.length = unsignedInteger(constants[i], "length", where);
    // Dereferencing is valid because tensor() has already accepted this shape under the same
    // limit. A [4, 2] constant needs length 32 as float32 but 8 as int8.
    const std::uint64_t expected = *checkedElementCount(constant.tensor.shape, maxTensorElements) * constant.storedElementSize();
    if (constant.length != expected) {
      fail(where + ": length " + std::to_string(constant.length) + " does not match shape " +
           describe(constant.tensor.shape) + " of " + std::string(constant.storedTypeName()) +
           " (" + std::to_string(expected) + " bytes)");
    }
    // Testing the offset first keeps the subtraction from wrapping, and the sum offset + length,
    // which could overflow, is not computed. In a 100-byte file, offset 96 with length 8 fails
    // because only 4 bytes remain.
    if (constant.offset > weightsSize || constant.length > weightsSize - constant.offset) {
      fail(where + ": bytes " + std::to_string(constant.offset) + "+" + std::to_string(constant.length) +
           " lie outside the " + std::to_string(weightsSize) + "-byte weights file");
    }
    define(constant.tensor.name, "constant");
    definition.constants.push_back(std::move(constant));
  }
  const json& ops = array(root, "ops", "the model", true);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const std::string where = "op #" + std::to_string(i);
    if (!ops[i].is_object()) fail(where + " must be an object");
    OpNode op;
    op.kind = text(ops[i], "op", where);
    op.inputs = names(ops[i], "inputs", where);
    op.outputs = names(ops[i], "outputs", where);
    // Inputs are checked before this op's outputs are defined, so an op cannot read its own
    // result. The list is therefore free of cycles and can be run in the order given.
    for (const auto& name : op.inputs) {
      if (!defined.count(name)) fail(where + " (" + op.kind + ") reads '" + name + "', which is not defined before it");
    }
    for (const auto& name : op.outputs) define(name, where + " (" + op.kind + ") output");
    // Without this key the op keeps the empty object that OpNode starts with; an explicit null is
    // refused.
    if (auto attributes = ops[i].find("attributes"); attributes != ops[i].end()) {
      if (!attributes->is_object()) fail(where + ": \"attributes\" must be an object");
      op.attributes = *attributes;
    }
    definition.ops.push_back(std::move(op));
  }
  const json& outputs = array(root, "outputs", "the model", true);
  // Outputs refer to tensors instead of defining them, so duplicates need a set of their own. An
  // input, state or constant may also be named directly as an output.
  std::set<std::string> outputNames;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    definition.outputs.push_back(tensor(outputs[i], "output", i));
    const auto& name = definition.outputs.back().name;
    if (!defined.count(name)) fail("output '" + name + "' is not produced by the model");
    if (!outputNames.insert(name).second) fail("output '" + name + "' is listed twice");
  }
  // Held back until the ops are read, so a state can be updated from any op's output; an input,
  // constant or state name is accepted too.
  for (const auto& state : definition.states) {
    if (!defined.count(state.update)) fail("state '" + state.tensor.name + "' is updated from '" + state.update + "', which is not defined");
  }
  if (auto metadata = root.find("metadata"); metadata != root.end()) {
    if (!metadata->is_object()) fail("\"metadata\" must be an object");
    for (const auto& [key, value] : metadata->items()) {
      if (!value.is_string()) fail("metadata '" + key + "' must be a string");
      definition.metadata[key] = value.get<std::string>();
    }
  }
  return definition;
}

namespace {

// Writes the keys tensor() reads. Empty optional lists are left out, so a fixed shape is read back
// as fixed.
json tensorJson(const TensorDecl& definition) {
  json entry = {{"name", definition.name}, {"dtype", std::string(dataTypeName(definition.dataType))}, {"shape", definition.shape}};
  if (!definition.ranges.empty()) {
    json ranges = json::array();
    // Two braced numbers become the array [lower, upper]; the JSON library makes an object only
    // from pairs that start with a string.
    for (const auto& range : definition.ranges) ranges.push_back({range.lowerBound, range.upperBound});
    entry["ranges"] = ranges;
  }
  if (!definition.enumeratedShapes.empty()) entry["shapes"] = definition.enumeratedShapes;
  return entry;
}

}  // namespace

// Nothing is validated here, so a definition that parse() would refuse can still be written. The
// "inputs", "outputs" and "ops" arrays appear even when empty because parse() requires them.
json ModelDefinition::toJson() const {
  json root = {{"format", std::string(modelFormatName)}, {"version", modelFormatVersion}};
  root["inputs"] = json::array();
  for (const auto& input : inputs) root["inputs"].push_back(tensorJson(input));
  root["outputs"] = json::array();
  for (const auto& output : outputs) root["outputs"].push_back(tensorJson(output));
  root["states"] = json::array();
  for (const auto& state : states) {
    json entry = tensorJson(state.tensor);
    entry["update"] = state.update;
    root["states"].push_back(entry);
  }
  root["constants"] = json::array();
  for (const auto& constant : constants) {
    json entry = tensorJson(constant.tensor);
    // Replaces the "float32" that tensorJson() wrote for an int8 constant, reversing the
    // substitution in parse(). Without it, reading back would expect four bytes per element
    // instead of one.
    entry["dtype"] = std::string(constant.storedTypeName());
    entry["offset"] = constant.offset;
    entry["length"] = constant.length;
    root["constants"].push_back(entry);
  }
  root["ops"] = json::array();
  for (const auto& op : ops) {
    json entry = {{"op", op.kind}, {"inputs", op.inputs}, {"outputs", op.outputs}};
    if (!op.attributes.empty()) entry["attributes"] = op.attributes;
    root["ops"].push_back(entry);
  }
  if (!metadata.empty()) root["metadata"] = metadata;
  return root;
}

MLModelDescription ModelDefinition::description() const {
  MLModelDescription description;
  auto add = [](std::map<std::string, MLFeatureDescription>& into, const TensorDecl& definition) {
    // A repeated name would overwrite the earlier entry; parse() rules repeats out within each
    // list, but a definition built in code may contain them.
    into[definition.name] = MLFeatureDescription{definition.name, MLFeatureType::multiArray, definition.constraint()};
  };
  for (const auto& input : inputs) add(description.inputDescriptionsByName, input);
  for (const auto& output : outputs) add(description.outputDescriptionsByName, output);
  for (const auto& state : states) {
    add(description.stateDescriptionsByName, state.tensor);
    // add() has marked the entry as a multiArray, so the type is changed afterwards while the
    // shape and data type constraint stays.
    description.stateDescriptionsByName[state.tensor.name].type = MLFeatureType::state;
  }
  description.metadata = metadata;
  return description;
}

}  // namespace platform::ml
