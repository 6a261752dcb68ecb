/*
 * Integrates the flow_decoder model's velocity field to turn one frame's transformer output into
 * its latent. flowDecode draws the starting noise, flattens the conditioning once, and then hands
 * each step's latent to runFlowDecoderStep, whose velocity moves it on for the next step. The
 * random generator belongs to the caller and advances with each call, so frames must be decoded in
 * the same order to repeat a result.
 */
#include "Tessaro/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"

#include <cmath>
#include <map>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/ModelOutputReads.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"

namespace tessaro::PocketTtsSynthesizer {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

ArrayRef reshapeToFlat(const MLMultiArray& source, std::int64_t dim) {
  auto flat = MLMultiArray::make({1, dim}, MLMultiArrayDataType::float32);
  readLeadingFloats(source, {flat->data<float>(), static_cast<std::size_t>(dim)}, "flowlm_step transformer output \"input\"");
  return flat;
}

Latent runFlowDecoderStep(const ArrayRef& transformerOut, const Latent& latent, float s, float t,
                          const platform::ml::MLModel& model) {
  std::map<std::string, platform::ml::MLFeatureValue> features;
  features.emplace("transformer_out", platform::ml::MLFeatureValue(transformerOut));
  features.emplace("latent", platform::ml::MLFeatureValue(floatArray({1, 32}, latent)));
  features.emplace("s", platform::ml::MLFeatureValue(floatArray({1, 1}, std::array{s})));
  features.emplace("t", platform::ml::MLFeatureValue(floatArray({1, 1}, std::array{t})));
  const auto result = model.prediction(platform::ml::MLDictionaryFeatureProvider(std::move(features)));
  const auto names = result->featureNames();
  if (names.empty()) throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
  // Taking the first name relies on the model having a single output.
  const std::string& name = *names.begin();
  const auto velocity = requireOutput(*result, name, "Missing flow decoder velocity output");
  Latent values;
  readLeadingFloats(*velocity, values, "flow decoder velocity output \"" + name + "\"");
  return values;
}

Latent flowDecode(const MLMultiArray& transformerOut, std::int64_t numSteps, float temperature,
                  const platform::ml::MLModel& model, SeededRNG& rng) {
  // Temperature must not be negative, or the root is NaN; 0.25 scales the draws by 0.5, and 0
  // starts from zeros.
  const float scale = std::sqrt(temperature);
  Latent x{};
  for (float& value : x) value = rng.gaussian() * scale;
  // Flattening before the zero-step return means a short transformer output fails even when no
  // step runs.
  const ArrayRef flat = reshapeToFlat(transformerOut, 1024);
  if (numSteps <= 0) return x;
  const float dt = 1.0f / static_cast<float>(numSteps);
  for (std::int64_t i = 0; i < numSteps; ++i) {
    const float s = static_cast<float>(i) * dt;
    // Times come from i, not from a running sum, so rounding does not build up: 4 steps give (0,
    // 0.25) through (0.75, 1).
    const float t = static_cast<float>(i + 1) * dt;
    const Latent v = runFlowDecoderStep(flat, x, s, t, model);
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = v[j] * dt + x[j];
  }
  return x;
}

}  // namespace tessaro::PocketTtsSynthesizer
