#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// The conditioning prompt of one voice: `promptLength` frames of embeddingDim (1024) values,
// frame after frame.
struct PocketTtsVoiceData {
  std::vector<float> audioPrompt;
  std::int64_t promptLength = 0;  // voicePromptLength (125) for the built-in voices
  bool operator==(const PocketTtsVoiceData&) const = default;
};

}  // namespace tessaro
