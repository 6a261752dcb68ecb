#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ModelWork.hpp"

// Scripted text-to-speech models built with the model writer, so tests state exact outputs:
//  - cond_step writes the conditioning vector into every layer's cache at the layer's position
//    (on both key and value halves) and returns positions + 1; a position outside the cache
//    fails the prediction.
//  - flowlm_step returns the position as every value of its transformer output "input", an
//    end-of-speech logit "var_2582" taken from a table by position (or the first value of its
//    "sequence" input), leaves its caches as they are apart from zeros at the position, and
//    returns positions + 1.
//  - flow_decoder has one output: a constant velocity, or (s, t, 0, ...) to show the step times.
//  - mimi_decoder_v2 writes latent[0] into its first 960 samples and the "attn0_offset" counter
//    into the other 960, returns attn0_offset + 1 as "var_840" and every other state unchanged
//    under its mapped name.
//  - mimi_encoder gives "conditioning" [1, N / 1920, D]: each frame's mean over all D values.
// A generation model given a ModelWork (none by default) also does matrix work of that size,
// fed by one of its inputs, with the same outputs: for benchmarks.
namespace testing_support::pocket_tts::scripted {

inline constexpr std::int64_t cachePositions = 512;

// A table of `cachePositions` logits: `before` everywhere, `at` from `position` on.
std::vector<float> logitsFrom(std::int64_t position, float at = 0.0f, float before = -10.0f);

void writeCondStep(const std::filesystem::path& repoFolder, const ModelWork& work = {});

struct FlowLmScript {
  enum class Logit { table, sequence };
  Logit logit = Logit::table;
  std::vector<float> logitByPosition = logitsFrom(cachePositions);  // never ends speech
  bool withoutLastPosition = false;  // leaves out "var_2553"
  ModelWork work{};
};
void writeFlowLmStep(const std::filesystem::path& repoFolder, const FlowLmScript& script = {});

struct FlowDecoderScript {
  float velocity = 0.5f;
  bool stepTimes = false;  // (s, t, 0, ..., 0) instead of the constant
  std::string outputName = "velocity";
  ModelWork work{};
};
void writeFlowDecoder(const std::filesystem::path& repoFolder, const FlowDecoderScript& script = {});

struct MimiDecoderScript {
  bool float16Audio = false;
  std::string leftOut;  // a decoder output to leave out, e.g. "var_262"
  ModelWork work{};
};
void writeMimiDecoder(const std::filesystem::path& repoFolder, const MimiDecoderScript& script = {});
// constants_bin/manifest.json with the 22 states other than the offsets ([1] each, holding 0.25)
// and "extra_state", which no mapping row names; files under mimi_init_state.
void writeMimiInitialState(const std::filesystem::path& repoFolder);

struct MimiEncoderScript {
  std::int64_t width = 1024;
  bool float16 = false;
};
void writeMimiEncoder(const std::filesystem::path& folder, const MimiEncoderScript& script = {});

// A whole repository: the four scripted generation models (default scripts unless given),
// constants with the full table, the voice "alba" and the Mimi initial state.
void writeSynthesisRepository(const std::filesystem::path& repoFolder, const FlowLmScript& flowLm = {},
                              const FlowDecoderScript& flowDecoder = {}, const MimiDecoderScript& mimi = {},
                              const ModelWork& condStepWork = {});

}  // namespace testing_support::pocket_tts::scripted
