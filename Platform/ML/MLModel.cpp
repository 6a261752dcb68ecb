#include "Platform/ML/MLModel.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory_resource>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>

#include "Platform/ML/Graph.hpp"
#include "Platform/ML/MLArrayBatchProvider.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "Platform/ML/NSError.hpp"
#include "Platform/Runtime/Folders.hpp"
#include "Platform/Runtime/MappedFile.hpp"

namespace platform::ml {

namespace fs = std::filesystem;

namespace {

// A dense array for an output: the run writes every element of every output, so the memory is
// not zero-filled first (for the multi-megabyte caches some models return, that fill cost as
// much as the op that computes them).
std::shared_ptr<MLMultiArray> uninitializedArray(const Shape& shape, MLMultiArrayDataType type) {
  const auto count = checkedElementCount(shape, maxArrayBytes / elementSize(type));
  if (shape.empty() || !count) return MLMultiArray::make(shape, type);  // make() reports the fault
  const std::size_t bytes = std::max<std::size_t>(1, static_cast<std::size_t>(*count) * elementSize(type));
  void* data = std::malloc(bytes);
  if (!data) throw mlerror::make(mlerror::generic, "cannot allocate " + std::to_string(bytes) + " bytes for an output");
  try {
    return std::make_shared<MLMultiArray>(data, shape, type, denseStrides(shape), [](void* memory) { std::free(memory); });
  } catch (...) {
    std::free(data);
    throw;
  }
}

NSError ioError(const std::string& what) { return mlerror::make(mlerror::io, what); }

// Reads a whole regular file of at most `limit` bytes; a missing file reads as no bytes when
// `optional`.
std::vector<std::uint8_t> readFile(const fs::path& file, std::uint64_t limit, bool optional) {
  std::error_code error;
  const auto status = fs::status(file, error);
  if (!fs::exists(status)) {
    if (optional) return {};
    throw ioError("model file missing: " + file.string());
  }
  if (!fs::is_regular_file(status)) throw ioError("model file is not a regular file: " + file.string());
  const auto size = fs::file_size(file, error);
  if (error) throw ioError("cannot read the size of " + file.string() + ": " + error.message());
  if (size > limit) throw ioError("model file " + file.string() + " is larger than " + std::to_string(limit) + " bytes");
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    throw ioError("cannot read " + file.string());
  }
  return bytes;
}

// Maps the weights file read-only; a missing file gives no weights.
//
// The mapping is kept for speed and memory (only the pages read are loaded), at one known cost:
// a writer that truncates the file in place while the model is loaded makes the next prediction
// that reads a page past the new end die of SIGBUS. Our own downloads never do that: they write
// beside the target and rename into place, which leaves this mapping on the old, whole file.
// Only a writer outside the package can, and nothing here can detect it in time.
WeightBytes mapWeights(const fs::path& file) {
  std::error_code error;
  const auto status = fs::status(file, error);
  if (!fs::exists(status)) return {};
  if (!fs::is_regular_file(status)) throw ioError("model file is not a regular file: " + file.string());
  try {
    auto mapping = MappedFile::map(file);
    const MappedFile* pages = mapping.get();  // alive as long as the owner that holds it
    return {reinterpret_cast<const std::uint8_t*>(mapping->data()), mapping->size(), mapping,
            [pages](std::size_t offset, std::size_t length) { pages->releasePages(offset, length); }};
  } catch (const std::system_error& failure) {
    throw ioError(std::string("cannot read model weights: ") + failure.what());
  }
}

std::string uniqueSuffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::to_string(generator());
}

}  // namespace

MLModel::MLModel(std::unique_ptr<Graph> graph, MLModelConfiguration configuration, fs::path url)
    : graph_(std::move(graph)), description_(graph_->definition().description()),
      configuration_(configuration), url_(std::move(url)) {
  static std::atomic<std::uint64_t> identities{0};
  identity_ = ++identities;
  for (const auto& declared : graph_->definition().inputs) inputConstraints_.push_back(declared.constraint());
}

MLModel::~MLModel() = default;

namespace {

std::shared_ptr<MLModel> loadFolder(const fs::path& folder, const char* descriptionFile,
                                    const MLModelConfiguration& configuration) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) throw ioError("model folder not found: " + folder.string());
  const auto description = readFile(folder / descriptionFile, maxDescriptionBytes, false);
  return MLModel::fromWeights(std::string_view(reinterpret_cast<const char*>(description.data()), description.size()),
                              mapWeights(folder / weightsFile), configuration, folder);
}

}  // namespace

std::shared_ptr<MLModel> MLModel::load(const fs::path& compiledFolder, const MLModelConfiguration& configuration) {
  return loadFolder(compiledFolder, compiledDescriptionFile, configuration);
}

std::shared_ptr<MLModel> MLModel::fromBytes(std::string_view description, const std::vector<std::uint8_t>& weights,
                                            const MLModelConfiguration& configuration, const fs::path& origin) {
  auto copy = std::make_shared<const std::vector<std::uint8_t>>(weights);
  return fromWeights(description, WeightBytes{copy->data(), copy->size(), copy, {}}, configuration, origin);
}

std::shared_ptr<MLModel> MLModel::fromWeights(std::string_view description, WeightBytes weights,
                                              const MLModelConfiguration& configuration, const fs::path& origin) {
  try {
    const auto size = weights.size;
    auto graph = std::make_unique<Graph>(ModelDefinition::parse(description, size), std::move(weights), configuration);
    return std::shared_ptr<MLModel>(new MLModel(std::move(graph), configuration, origin));
  } catch (const NSError& error) {
    if (origin.empty()) throw;
    throw NSError(error.domain(), error.code(), origin.filename().string() + ": " + error.what());
  } catch (const std::bad_alloc&) {
    throw mlerror::make(mlerror::invalidModel, "not enough memory to load model " + origin.string());
  } catch (const std::exception& error) {
    // Anything else a malformed model provokes is still a load failure, never an escape.
    throw mlerror::make(mlerror::invalidModel, "cannot load model " + origin.string() + ": " + error.what());
  }
}

fs::path MLModel::compileModel(const fs::path& package) {
  const fs::path scratch = folders::temporary() / ("tovin-compiled-" + uniqueSuffix());
  std::error_code error;
  fs::create_directories(scratch, error);
  if (error) throw ioError("cannot create " + scratch.string() + ": " + error.message());
  try {
    return compileModel(package, scratch);
  } catch (...) {
    // Nobody learns the scratch folder's name when compilation fails: it goes now or never.
    fs::remove_all(scratch, error);
    throw;
  }
}

fs::path MLModel::compileModel(const fs::path& package, const fs::path& destinationFolder) {
  const fs::path source = package.filename().empty() ? package.parent_path() : package;
  // A source package is known by its description file, whatever the folder is called: a model
  // shipped in source form under a compiled name ("Name.mlmodelc") compiles too.
  std::error_code ignored;
  if (!fs::is_regular_file(source / packageDescriptionFile, ignored)) {
    throw ioError(std::string("not a model package (no ") + packageDescriptionFile + "): " + package.string());
  }
  // Loading checks everything the compiled form must satisfy.
  auto model = loadFolder(source, packageDescriptionFile, {});
  const auto weights = readFile(source / weightsFile, maxArrayBytes, true);
  const std::string description = model->graph_->definition().toJson().dump();
  const fs::path compiled = destinationFolder / source.stem().concat(".mlmodelc");
  ModelWriter::writeFolder(compiled, compiledDescriptionFile, description, weights);
  return compiled;
}

std::shared_ptr<MLBatchProvider> MLModel::predictions(const MLBatchProvider& batch, const MLPredictionOptions& options) const {
  if (!options.outputBackings.empty()) {
    throw mlerror::make(mlerror::featureType, "output backings cannot serve a batch prediction: every result would share them");
  }
  const std::int64_t count = batch.count();
  std::vector<std::shared_ptr<MLFeatureProvider>> results;
  results.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  for (std::int64_t index = 0; index < count; ++index) {
    const auto where = "batch prediction " + std::to_string(index) + " of " + std::to_string(count);
    try {
      const auto input = batch.features(index);
      if (!input) throw mlerror::make(mlerror::featureType, "no feature provider");
      results.push_back(prediction(*input, options));
    } catch (const NSError& error) {
      throw NSError(error.domain(), error.code(), where + " failed: " + error.what());
    }
  }
  return std::make_shared<MLArrayBatchProvider>(std::move(results));
}

std::uint64_t MLModel::largestTensorElements() const noexcept { return graph_->largestTensorElements(); }

ConstantMemory MLModel::constantMemory() const noexcept { return graph_->constantMemory(); }

std::shared_ptr<MLState> MLModel::makeState() const {
  auto state = std::shared_ptr<MLState>(new MLState(identity_));
  for (const auto& definition : graph_->definition().states) {
    auto array = MLMultiArray::make(definition.tensor.shape, definition.tensor.dataType);
    state->ordered_.push_back(array.get());
    state->arrays_[definition.tensor.name] = std::move(array);
  }
  return state;
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       const MLPredictionOptions& options) const {
  if (!graph_->definition().states.empty()) {
    throw mlerror::make(mlerror::featureType, "model " + url_.filename().string() + " is stateful: predict with a state from makeState()");
  }
  return run(input, nullptr, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                       const MLPredictionOptions& options) const {
  if (state.model_ != identity_) throw mlerror::make(mlerror::featureType, "the state was made by another model");
  return run(input, &state, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::run(const MLFeatureProvider& input, MLState* state,
                                                const MLPredictionOptions& options) const {
  const ModelDefinition& definition = graph_->definition();
  for (const auto& [name, backing] : options.outputBackings) {
    if (!description_.outputDescriptionsByName.count(name)) {
      throw mlerror::make(mlerror::featureType, "output backing '" + name + "' names no output of the model");
    }
    if (!backing) throw mlerror::make(mlerror::featureType, "output backing '" + name + "' is empty");
  }

  // The run's lists live on the stack for the usual handful of inputs and outputs: a small
  // prediction makes no allocation of its own beyond its results.
  std::array<std::byte, 1024> listBytes;
  std::pmr::monotonic_buffer_resource lists(listBytes.data(), listBytes.size());
  std::pmr::vector<std::shared_ptr<MLMultiArray>> held(&lists);  // keeps the input arrays alive through the run
  std::pmr::vector<const MLMultiArray*> inputs(&lists);
  held.reserve(definition.inputs.size());
  inputs.reserve(definition.inputs.size());
  for (std::size_t i = 0; i < definition.inputs.size(); ++i) {
    const auto& declared = definition.inputs[i];
    const auto feature = input.featureValue(declared.name);
    if (!feature || !feature->multiArrayValue()) {
      throw mlerror::make(mlerror::featureType, "model input '" + declared.name + "' is missing or not a multi-array");
    }
    const MLMultiArray& array = *feature->multiArrayValue();
    if (!inputConstraints_[i].accepts(array.shape())) {
      throw mlerror::make(mlerror::invalidShape, "model input '" + declared.name + "' has shape " + describe(array.shape()) +
                                                     ", which its description " + describe(declared.shape) + " does not accept");
    }
    held.push_back(feature->multiArrayValue());
    inputs.push_back(held.back().get());
  }
  const auto plan = graph_->plan(inputs);

  // Every backing is checked before the graph runs, so a refused prediction leaves them as they were.
  std::pmr::vector<std::shared_ptr<MLMultiArray>> targets(&lists);
  std::pmr::vector<MLMultiArray*> outputs(&lists);
  targets.reserve(definition.outputs.size());
  outputs.reserve(definition.outputs.size());
  for (std::size_t k = 0; k < definition.outputs.size(); ++k) {
    const auto& declared = definition.outputs[k];
    const Shape& shape = plan->outputShape(k);
    if (auto backing = options.outputBackings.find(declared.name); backing != options.outputBackings.end()) {
      if (backing->second->shape() != shape) {
        throw mlerror::make(mlerror::invalidShape, "output backing '" + declared.name + "' has shape " +
                                                       describe(backing->second->shape()) + ", the output has " + describe(shape));
      }
      targets.push_back(backing->second);
    } else {
      targets.push_back(uninitializedArray(shape, declared.dataType));
    }
    outputs.push_back(targets.back().get());
  }

  std::unique_lock<std::mutex> stateLock;
  std::span<MLMultiArray* const> states;
  if (state) {
    stateLock = std::unique_lock(state->mutex_);
    states = state->ordered_;
  }
  graph_->run(*plan, inputs, states, outputs);

  std::map<std::string, MLFeatureValue> features;
  for (std::size_t k = 0; k < targets.size(); ++k) features.emplace(definition.outputs[k].name, MLFeatureValue(targets[k]));
  return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

}  // namespace platform::ml
