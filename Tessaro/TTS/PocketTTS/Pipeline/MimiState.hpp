#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace tessaro::PocketTtsSynthesizer {

// The Mimi decoder's streaming state: each state input's tensor by name. One value belongs to
// one synthesis request; tensors move to the next decoding step by reference.
struct MimiState {
  std::map<std::string, std::shared_ptr<platform::ml::MLMultiArray>> tensors;
};

// Limits on what a manifest may ask to allocate: all state tensors together hold at most this
// many float32 values (the real decoder's state is well under a million).
inline constexpr std::uint64_t maxMimiStateValues = std::uint64_t{16} << 20;

// The initial state from the repository folder's constants_bin: "manifest.json"'s object
// "mimi_init_state" gives each state's "shape" and the "bytes" of its file
// mimi_init_state/<name>.bin to load (bytes / 4 float32 values, from the tensor's start; the
// rest stays 0). Members without an integer-array "shape" or an integer "bytes" are skipped;
// the four attention offsets missing from the manifest become [1] tensors holding 0.
//
// Failures: PocketTTSError::processingFailed with "Failed to parse mimi_init_state from
// manifest.json" when the member is missing or no object; processingFailed naming the state
// when bytes / 4 exceeds the tensor's elements, when its file holds fewer than "bytes" bytes,
// or when the states together exceed maxMimiStateValues; platform::UnsafePathError for a state
// name that would leave mimi_init_state; the JSON parser's, the file system's and the
// platform's multi-array errors unchanged. A state file is opened only when bytes >= 1 and no
// dimension is 0, and only its first bytes / 4 x 4 bytes are read.
MimiState loadMimiInitialState(const std::filesystem::path& repoDirectory);

// The 26 (state input, decoder output) pairs, in order: after each step the output is stored
// under the input's name.
extern const std::array<std::pair<const char*, const char*>, 26> mimiStateMapping;

// One mimi_decoder_v2 step: "latent" [1, 32] and every tensor of `state` under its own name in;
// the frame's 1920 samples ("var_821", float32 in any layout or float16) out, then the state
// advanced row by row from the mapping. A missing audio output fails with "Missing Mimi audio
// output", one of fewer than 1920 values with processingFailed naming it, a missing state
// output with "Missing Mimi state output: <output> (for <input>)".
std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const platform::ml::MLModel& model);

}  // namespace tessaro::PocketTtsSynthesizer
