#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "Platform/ML/MLBatchProvider.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Platform/ML/MLState.hpp"

namespace platform::ml {

class Graph;
struct WeightBytes;
struct ConstantMemory;  // Graph.hpp

// A loaded model of our format (ModelDefinition.hpp). Immutable once loaded: predictions may run
// from any number of threads at once. Every failure is an NSError whose description says what
// was wrong with which file, feature or op.
//
// Where the weights live, and what each form costs in resident memory:
//  - The weights file is mapped read-only. An aligned float32 constant is read where it lies:
//    its pages cost memory once read, and the system may drop and re-read them (they are the
//    file's). A model built from bytes in memory holds a copy of them instead, which cannot be
//    dropped page by page.
//  - Any other constant (float16, float64, int32, int8, unaligned) is decoded to float32 when
//    first needed at load: a copy of its float32 size, shared by the constants of one extent.
//    Its file pages are given back right after decoding.
//  - A matmul whose weights (and bias) are constants, and an lstm's input weights and bias, are
//    laid out once at load for the product kernel (PackedMatrix): a copy of their float32 size,
//    made for float16 weights straight from the decoded copy, which goes before the next
//    constant is decoded. Those ops read their weights only through that copy, at every row
//    count, so a constant that only such ops read is released at load once the last of them is
//    laid out: its decoded copy freed, its file pages given back. A constant also read by another
//    op (an embedding shared with an output projection), or that is a model output, keeps its
//    form. When no constant is left to read in place, the mapping (or the copy in memory) goes.
//  - A constant no op reads is released at load too, never decoded (its file pages given back),
//    unless it is a model output or a state's update: then it is decoded if its type needs it,
//    and kept, since predictions hand it out.
// So a model whose weights all feed laid-out products holds about their float32 size once,
// whatever their stored type; constantMemory() tells what a loaded model holds.
class MLModel {
 public:
  // Loads a compiled model folder ("Name.mlmodelc"). The folder is untrusted: sizes, offsets,
  // shapes, types and ops are all checked before anything is allocated or run.
  static std::shared_ptr<MLModel> load(const std::filesystem::path& compiledFolder,
                                       const MLModelConfiguration& configuration = {});
  // Builds a model from a description and weights held in memory; `origin` only names it in
  // errors.
  static std::shared_ptr<MLModel> fromBytes(std::string_view description, const std::vector<std::uint8_t>& weights,
                                            const MLModelConfiguration& configuration = {},
                                            const std::filesystem::path& origin = {});
  // The same over weights that `weights.owner` keeps alive (a mapped weights file): float32
  // constants are read where they lie.
  static std::shared_ptr<MLModel> fromWeights(std::string_view description, WeightBytes weights,
                                              const MLModelConfiguration& configuration,
                                              const std::filesystem::path& origin);

  // Checks a source package (a folder "Name.<anything>" holding "model.json", normally
  // "Name.mlpackage") and writes its compiled form into a fresh temporary folder; returns the
  // path of the new "Name.mlmodelc".
  static std::filesystem::path compileModel(const std::filesystem::path& package);
  // The same, written to `destinationFolder`/"Name.mlmodelc" (any earlier folder of that name
  // is replaced): the folder is written under a temporary name and renamed into place.
  static std::filesystem::path compileModel(const std::filesystem::path& package,
                                            const std::filesystem::path& destinationFolder);

  ~MLModel();
  const MLModelDescription& modelDescription() const noexcept { return description_; }
  const MLModelConfiguration& configuration() const noexcept { return configuration_; }
  const std::filesystem::path& url() const noexcept { return url_; }

  // Runs the model. Inputs may have any strides and any numeric type; each must have a shape
  // its description accepts. Dense float32 inputs are read where they lie, never copied.
  // Outputs named in `options.outputBackings` are written into those arrays (which must have
  // the output's shape): straight from the op that computes them when the backing is dense
  // float32 and shares no memory with an input. Other outputs are new dense arrays of the
  // declared type. A stateful model needs the state form; its float32 states are updated in
  // place. Shapes are planned once per distinct input shapes and checked against the
  // configuration's memory budget (NSError resourceLimit).
  std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                const MLPredictionOptions& options = {}) const;
  std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                const MLPredictionOptions& options = {}) const;
  // One prediction per provider of `batch`; the results come in the batch's order. The first
  // failure ends the batch with its NSError (same domain and code), its text naming the index.
  // Output backings cannot serve a batch (every prediction would write the same arrays).
  std::shared_ptr<MLBatchProvider> predictions(const MLBatchProvider& batch, const MLPredictionOptions& options = {}) const;
  // Elements of the largest tensor one prediction holds at the inputs' default shapes, so a
  // caller can refuse a model too large for it before running it.
  std::uint64_t largestTensorElements() const noexcept;
  // What the constants hold in their own form after loading (laid-out copies not counted),
  // how many were released, and whether the weights file's mapping is still held. Fixed once
  // loaded.
  ConstantMemory constantMemory() const noexcept;

  // A fresh, zero-filled state for this model.
  std::shared_ptr<MLState> makeState() const;

 private:
  MLModel(std::unique_ptr<Graph> graph, MLModelConfiguration configuration, std::filesystem::path url);
  std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input, MLState* state,
                                         const MLPredictionOptions& options) const;

  std::unique_ptr<Graph> graph_;
  MLModelDescription description_;
  std::vector<MLMultiArrayConstraint> inputConstraints_;  // by input, in definition order
  MLModelConfiguration configuration_;
  std::filesystem::path url_;
  std::uint64_t identity_;  // see MLState
};

}  // namespace platform::ml
