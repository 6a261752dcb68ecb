#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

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

}  // namespace tessaro::PocketTtsSynthesizer
