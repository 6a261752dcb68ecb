#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelDefinition.hpp"

namespace platform::ml {

// Builds models of our format in code and writes them as folders: the fixtures of tests and
// benchmarks, and the output of compilation. It checks only what it must to lay out the
// weights (value counts); loading checks the rest, so a test can write a broken model too.
//
//   ModelWriter writer;
//   writer.input("x", MLMultiArrayDataType::float32, {1, 4})
//       .constant("w", MLMultiArrayDataType::float32, {4, 2}, weights)
//       .op("matmul", {"x", "w"}, {"y"})
//       .output("y", MLMultiArrayDataType::float32, {1, 2});
//   auto folder = writer.writeCompiled(directory, "Tiny");   // directory/Tiny.mlmodelc
class ModelWriter {
 public:
  ModelWriter& input(std::string name, MLMultiArrayDataType type, Shape shape, std::vector<DimensionRange> ranges = {});
  ModelWriter& output(std::string name, MLMultiArrayDataType type, Shape shape, std::vector<DimensionRange> ranges = {});
  // Makes the input or output `name` accept exactly `shapes` (its default shape among them).
  ModelWriter& enumeratedShapes(const std::string& name, std::vector<Shape> shapes);
  // A state tensor, replaced after each prediction by the value of tensor `update`.
  ModelWriter& state(std::string name, MLMultiArrayDataType type, Shape shape, std::string update);
  // A constant stored as `type` (float16 rounds to nearest even, int32 truncates); `values`
  // must fill `shape`.
  ModelWriter& constant(std::string name, MLMultiArrayDataType type, Shape shape, const std::vector<float>& values);
  // A constant stored as signed bytes (dtype "int8"), read as float32 whole numbers; a model
  // scales it with "dequantize".
  ModelWriter& int8Constant(std::string name, Shape shape, const std::vector<std::int8_t>& values);
  ModelWriter& op(std::string kind, std::vector<std::string> inputs, std::vector<std::string> outputs,
                  nlohmann::json attributes = nlohmann::json::object());
  ModelWriter& metadata(std::string key, std::string value);

  const ModelDefinition& definition() const noexcept { return definition_; }
  nlohmann::json description() const { return definition_.toJson(); }
  const std::vector<std::uint8_t>& weights() const noexcept { return weights_; }

  // Writes `folder`/`name`.mlmodelc or `folder`/`name`.mlpackage; returns its path.
  std::filesystem::path writeCompiled(const std::filesystem::path& folder, const std::string& name) const;
  std::filesystem::path writePackage(const std::filesystem::path& folder, const std::string& name) const;

  // Writes a model folder from raw parts: `descriptionFile` holding `description`, and the
  // weights file (left out when `weights` is empty). The folder is built under a temporary
  // name beside `modelFolder` and renamed into place, replacing an earlier one.
  static void writeFolder(const std::filesystem::path& modelFolder, const std::string& descriptionFile,
                          const std::string& description, const std::vector<std::uint8_t>& weights);

 private:
  // Starts a constant of `count` values on an aligned offset; `fill` appends its bytes.
  template <typename Fill>
  ModelWriter& addConstant(ConstantDecl constant, std::size_t count, Fill fill);

  ModelDefinition definition_;
  std::vector<std::uint8_t> weights_;
};

}  // namespace platform::ml
