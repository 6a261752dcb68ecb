#pragma once

#include <array>
#include <cstdint>

#include "Platform/ML/MLModel.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/KVCacheState.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

// Flow decoding: a frame's 32-value latent from Gaussian noise scaled by sqrt(temperature),
// moved along the flow_decoder model's velocity field by Euler steps from time 0 to 1,
// conditioned on the frame's transformer output.
namespace tessaro::PocketTtsSynthesizer {

using Latent = std::array<float, 32>;

// A [1, dim] float32 copy of the first `dim` values of `source` (read through its strides and
// type); processingFailed naming the transformer output when it holds fewer.
ArrayRef reshapeToFlat(const platform::ml::MLMultiArray& source, std::int64_t dim);

// One flow_decoder prediction ("transformer_out", "latent", "s", "t"); the first 32 values of
// the model's one output (whatever its name: the first of the result's names). No output, or
// one that is no multi-array, fails with "Missing flow decoder velocity output"; fewer than 32
// values with processingFailed naming it.
Latent runFlowDecoderStep(const ArrayRef& transformerOut, const Latent& latent, float s, float t,
                          const platform::ml::MLModel& model);

// All 32 noise values are drawn first (two or more rng draws each); then `numSteps` steps with
// s = i x dt and t = (i + 1) x dt, dt = 1 / numSteps, x += v x dt. Zero steps return the noise.
Latent flowDecode(const platform::ml::MLMultiArray& transformerOut, std::int64_t numSteps, float temperature,
                  const platform::ml::MLModel& model, SeededRNG& rng);

}  // namespace tessaro::PocketTtsSynthesizer
