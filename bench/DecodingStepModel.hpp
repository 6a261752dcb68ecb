#pragma once

#include <cstdint>
#include <vector>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"

// One transducer decoding step, as the benchmarks that time it build it: an LSTM cell of 640
// on a 640 input, and the joint (1024 and 640 -> 640, add, relu, -> 8198 logits); 38 MB of
// weights, every product a one-row product. The weights are kept, for benchmarks that set the
// same products written as direct BLAS calls against the model.
struct DecodingStepModel {
  static constexpr std::int64_t cell = 640, encoded = 1024, joint = 640, vocabulary = 8198;

  static std::vector<float> values(std::size_t count, unsigned seed) {
    return testing_support::uniformRandomValues(count, 1.0f, seed);
  }

  std::vector<float> w = values(4 * cell * cell, 1), r = values(4 * cell * cell, 2), bias = values(4 * cell, 3);
  std::vector<float> encoderWeights = values(encoded * joint, 4), predictorWeights = values(cell * joint, 5);
  std::vector<float> outputWeights = values(joint * vocabulary, 6);
  std::vector<float> token = values(cell, 7), encoder = values(encoded, 8);

  platform::ml::ModelWriter writer() const {
    using platform::ml::MLMultiArrayDataType;
    const auto f32 = MLMultiArrayDataType::float32;
    platform::ml::ModelWriter writer;
    writer.input("token", f32, {1, cell})
        .input("h", f32, {1, cell})
        .input("c", f32, {1, cell})
        .input("encoder", f32, {1, encoded})
        .constant("w", f32, {4 * cell, cell}, w)
        .constant("r", f32, {4 * cell, cell}, r)
        .constant("bias", f32, {4 * cell}, bias)
        .constant("encoder_weights", f32, {encoded, joint}, encoderWeights)
        .constant("predictor_weights", f32, {cell, joint}, predictorWeights)
        .constant("output_weights", f32, {joint, vocabulary}, outputWeights)
        .op("lstm_cell", {"token", "h", "c", "w", "r", "bias"}, {"h_next", "c_next"})
        .op("matmul", {"encoder", "encoder_weights"}, {"from_encoder"})
        .op("matmul", {"h_next", "predictor_weights"}, {"from_predictor"})
        .op("add", {"from_encoder", "from_predictor"}, {"sum"})
        .op("relu", {"sum"}, {"activated"})
        .op("matmul", {"activated", "output_weights"}, {"logits"})
        .output("logits", f32, {1, vocabulary})
        .output("h_next", f32, {1, cell})
        .output("c_next", f32, {1, cell});
    return writer;
  }

  platform::ml::MLDictionaryFeatureProvider input() const {
    using platform::ml::MLMultiArray;
    return platform::ml::MLDictionaryFeatureProvider({{"token", MLMultiArray::fromFloats({1, cell}, token)},
                                                      {"h", MLMultiArray::fromFloats({1, cell}, values(cell, 9))},
                                                      {"c", MLMultiArray::fromFloats({1, cell}, values(cell, 10))},
                                                      {"encoder", MLMultiArray::fromFloats({1, encoded}, encoder)}});
  }

  // Outputs written into arrays made once, as a decoder loop keeps them.
  static platform::ml::MLPredictionOptions options() {
    using platform::ml::MLMultiArray;
    const auto f32 = platform::ml::MLMultiArrayDataType::float32;
    platform::ml::MLPredictionOptions options;
    options.outputBackings["logits"] = MLMultiArray::make({1, vocabulary}, f32);
    options.outputBackings["h_next"] = MLMultiArray::make({1, cell}, f32);
    options.outputBackings["c_next"] = MLMultiArray::make({1, cell}, f32);
    return options;
  }
};
