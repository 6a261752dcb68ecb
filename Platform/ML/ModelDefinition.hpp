#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml {

// Our model format, as held in a compiled folder's "coremldata.bin" (UTF-8 JSON):
//   {"format": "tovin-mlmodel", "version": 1,
//    "inputs":  [{"name", "dtype", "shape", "ranges"?: [[lo, hi], ...]}],   hi -1: unbounded
//               or "shapes"?: [[...], ...], the only shapes accepted (the default among them)
//    "outputs": [{"name", "dtype", "shape", "ranges"? or "shapes"?}],
//    "states":  [{"name", "dtype", "shape", "update": tensor written back after each run}],
//    "constants": [{"name", "dtype", "shape", "offset", "length"}],  bytes in weights/weight.bin;
//                 a constant may also have dtype "int8" (signed bytes, see "dequantize")
//    "ops": [{"op": kind, "inputs": [names], "outputs": [names], "attributes"?: {...}}],
//    "metadata"?: {string: string}}
// Tensors are named; an op reads inputs, states, constants and earlier op outputs.
inline constexpr std::string_view modelFormatName = "tovin-mlmodel";
// Folder layout: a compiled "Name.mlmodelc/" holds the description as "coremldata.bin"; a
// source "Name.mlpackage/" holds it as "model.json"; both keep the weights in
// "weights/weight.bin".
inline constexpr const char* compiledDescriptionFile = "coremldata.bin";
inline constexpr const char* packageDescriptionFile = "model.json";
inline constexpr const char* weightsFile = "weights/weight.bin";
inline constexpr std::int64_t modelFormatVersion = 1;

// Limits that keep a hostile description from exhausting memory before anything is checked.
inline constexpr std::uint64_t maxDescriptionBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t maxTensorElements = std::uint64_t{1} << 30;
inline constexpr std::size_t maxRank = 16;

struct TensorDecl {
  std::string name;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  Shape shape;
  std::vector<DimensionRange> ranges;  // empty: the shape is fixed
  std::vector<Shape> enumeratedShapes;  // when not empty: the only shapes accepted
  bool flexible() const noexcept { return !ranges.empty() || !enumeratedShapes.empty(); }
  MLMultiArrayConstraint constraint() const;
};

struct StateDecl {
  TensorDecl tensor;
  std::string update;  // the tensor whose value becomes the state after each prediction
};

struct ConstantDecl {
  TensorDecl tensor;
  std::uint64_t offset = 0;  // bytes into the weights file
  std::uint64_t length = 0;  // bytes: element count x element size
  // Stored as signed bytes ("int8"); `tensor.dataType` is then float32, the type computed in.
  bool int8 = false;

  std::size_t storedElementSize() const noexcept { return int8 ? 1 : elementSize(tensor.dataType); }
  std::string_view storedTypeName() const noexcept { return int8 ? "int8" : dataTypeName(tensor.dataType); }
};

struct OpNode {
  std::string kind;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  nlohmann::json attributes = nlohmann::json::object();
};

struct ModelDefinition {
  std::vector<TensorDecl> inputs;
  std::vector<TensorDecl> outputs;
  std::vector<StateDecl> states;
  std::vector<ConstantDecl> constants;
  std::vector<OpNode> ops;
  std::map<std::string, std::string> metadata;

  // Parses and checks a description against a weights file of `weightsSize` bytes: format and
  // version, names, data types, shapes and element counts, constant extents. Does not check
  // the graph (see Graph). Throws NSError (invalidModel) saying what is wrong with what.
  static ModelDefinition parse(std::string_view bytes, std::uint64_t weightsSize);
  nlohmann::json toJson() const;
  MLModelDescription description() const;
};

}  // namespace platform::ml
