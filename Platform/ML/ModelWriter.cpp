/*
 * Collects declarations and constant bytes in memory, then writes them out as a model folder. The
 * chained calls fill definition_, and addConstant() also grows weights_, recording where in that
 * buffer each constant lies. writeCompiled() and writePackage() serialise what has been collected
 * so far and pass it to writeFolder(). They leave the writer unchanged, so one writer can produce
 * several folders.
 */
#include "Platform/ML/ModelWriter.hpp"

#include <cstring>
#include <fstream>
#include <random>

#include "Platform/DSP/Half.hpp"
#include "Platform/ML/NSError.hpp"
#include "Platform/ML/Tensor.hpp"
#include "Platform/Runtime/FalseWarnings.hpp"

namespace platform::ml {

namespace fs = std::filesystem;

namespace {

// Constants start on 64-byte boundaries so a reader may map them in place.
constexpr std::size_t constantAlignment = 64;

// Copies the value in the machine's own byte order; memcpy does not need `at` to be aligned for T.
template <typename T>
void append(std::vector<std::uint8_t>& bytes, T value) {
  const auto at = bytes.size();
  bytes.resize(at + sizeof(T));
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

void writeBytes(const fs::path& file, const void* data, std::size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // flush() is part of the test so that a failure to write buffered data, such as on a full disk,
  // is reported here; the stream's destructor would swallow it.
  if (!out || !out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size)) || !out.flush()) {
    throw mlerror::make(mlerror::io, "cannot write " + file.string());
  }
}

TensorDecl declaration(std::string name, MLMultiArrayDataType type, Shape shape, std::vector<DimensionRange> ranges = {}) {
  TensorDecl tensor;
  tensor.name = std::move(name);
  tensor.dataType = type;
  tensor.shape = std::move(shape);
  tensor.ranges = std::move(ranges);
  return tensor;
}

// `offset` and `length` stay 0 until addConstant() places the bytes.
ConstantDecl constantDeclaration(std::string name, MLMultiArrayDataType type, Shape shape, bool int8) {
  ConstantDecl constant;
  constant.tensor = declaration(std::move(name), type, std::move(shape));
  constant.int8 = int8;
  return constant;
}

}  // namespace

ModelWriter& ModelWriter::input(std::string name, MLMultiArrayDataType type, Shape shape, std::vector<DimensionRange> ranges) {
  definition_.inputs.push_back(declaration(std::move(name), type, std::move(shape), std::move(ranges)));
  return *this;
}

ModelWriter& ModelWriter::output(std::string name, MLMultiArrayDataType type, Shape shape, std::vector<DimensionRange> ranges) {
  definition_.outputs.push_back(declaration(std::move(name), type, std::move(shape), std::move(ranges)));
  return *this;
}

// The name must already have been declared. Inputs are searched first and the first match ends the
// search, so a name used for both changes only the input.
ModelWriter& ModelWriter::enumeratedShapes(const std::string& name, std::vector<Shape> shapes) {
  for (auto* declarations : {&definition_.inputs, &definition_.outputs}) {
    for (auto& declaration : *declarations) {
      if (declaration.name == name) {
        declaration.enumeratedShapes = std::move(shapes);
        return *this;
      }
    }
  }
  throw mlerror::make(mlerror::featureType, "no input or output named '" + name + "' to give enumerated shapes");
}

ModelWriter& ModelWriter::state(std::string name, MLMultiArrayDataType type, Shape shape, std::string update) {
  definition_.states.push_back(StateDecl{declaration(std::move(name), type, std::move(shape)), std::move(update)});
  return *this;
}

// The count is checked before weights_ is touched, so a mismatch leaves the writer as it was.
template <typename Fill>
ModelWriter& ModelWriter::addConstant(ConstantDecl constant, std::size_t count, Fill fill) {
  if (static_cast<std::int64_t>(count) != elementCount(constant.tensor.shape)) {
    throw mlerror::make(mlerror::invalidShape, "constant '" + constant.tensor.name + "': " + std::to_string(count) +
                                                   " values do not fill shape " + describe(constant.tensor.shape));
  }
  // Rounds up to a multiple of 64: 100 bytes grow to 128, and 128 stay 128. The padding lies
  // before `offset`, so it does not count towards `length`.
  weights_.resize((weights_.size() + constantAlignment - 1) / constantAlignment * constantAlignment, 0);
  constant.offset = weights_.size();
  fill();
  constant.length = weights_.size() - constant.offset;
  definition_.constants.push_back(std::move(constant));
  return *this;
}

ModelWriter& ModelWriter::constant(std::string name, MLMultiArrayDataType type, Shape shape, const std::vector<float>& values) {
  return addConstant(constantDeclaration(std::move(name), type, std::move(shape), false), values.size(), [&] {
    for (float value : values) {
      // The bytes appended per value must match elementSize(type), since parse() compares the
      // length with the element count times that size.
      switch (type) {
        case MLMultiArrayDataType::float16: append(weights_, dsp::floatToHalf(value)); break;
        case MLMultiArrayDataType::float32: append(weights_, value); break;
        case MLMultiArrayDataType::float64: append(weights_, static_cast<double>(value)); break;
        case MLMultiArrayDataType::int32: append(weights_, static_cast<std::int32_t>(value)); break;
      }
    }
  });
}

// Declared as float32 but stored in one byte per value, so three values give length 3, which
// agrees with storedElementSize().
ModelWriter& ModelWriter::int8Constant(std::string name, Shape shape, const std::vector<std::int8_t>& values) {
  return addConstant(constantDeclaration(std::move(name), MLMultiArrayDataType::float32, std::move(shape), true), values.size(), [&] {
    for (std::int8_t value : values) append(weights_, value);
  });
}

ModelWriter& ModelWriter::op(std::string kind, std::vector<std::string> inputs, std::vector<std::string> outputs,
                             nlohmann::json attributes) {
  definition_.ops.push_back(OpNode{std::move(kind), std::move(inputs), std::move(outputs), std::move(attributes)});
  return *this;
}

ModelWriter& ModelWriter::metadata(std::string key, std::string value) {
  definition_.metadata[std::move(key)] = std::move(value);
  return *this;
}

fs::path ModelWriter::writeCompiled(const fs::path& folder, const std::string& name) const {
  const fs::path model = folder / (name + ".mlmodelc");
  writeFolder(model, compiledDescriptionFile, description().dump(), weights_);
  return model;
}

fs::path ModelWriter::writePackage(const fs::path& folder, const std::string& name) const {
  const fs::path model = folder / (name + ".mlpackage");
  writeFolder(model, packageDescriptionFile, description().dump(2), weights_);
  return model;
}

void ModelWriter::writeFolder(const fs::path& modelFolder, const std::string& descriptionFile,
                              const std::string& description, const std::vector<std::uint8_t>& weights) {
  // One generator per thread, as a shared one would need locking. The random suffix keeps
  // concurrent writers of the same model out of each other's staging folder.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  PLATFORM_FALSE_WARNING_BEGIN("-Wrestrict")  // GCC 12 falsely: a concatenation from a literal
  const fs::path staging = modelFolder.parent_path() /
                           ("." + modelFolder.filename().string() + ".tmp-" + std::to_string(generator()));
  PLATFORM_FALSE_WARNING_END
  std::error_code error;
  try {
    // Creates the staging folder and its "weights" subfolder in one call, even when no weights
    // file follows.
    fs::create_directories(staging / fs::path(weightsFile).parent_path());
    writeBytes(staging / descriptionFile, description.data(), description.size());
    if (!weights.empty()) writeBytes(staging / weightsFile, weights.data(), weights.size());
    // The earlier folder is removed only after the new one is fully written, so a failed write
    // leaves it in place. It has to go before the rename, which cannot replace a non-empty
    // directory.
    fs::remove_all(modelFolder);
    fs::rename(staging, modelFolder);
  } catch (const fs::filesystem_error& failure) {
    // The error_code overload keeps a failed cleanup from throwing and hiding the original
    // failure.
    fs::remove_all(staging, error);
    throw mlerror::make(mlerror::io, "cannot write model folder " + modelFolder.string() + ": " + failure.what());
  } catch (...) {
    // writeBytes() already throws an NSError, so it passes on unchanged after the cleanup.
    fs::remove_all(staging, error);
    throw;
  }
}

}  // namespace platform::ml
