#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Tessaro/ASR/ASRTypes.hpp"

namespace tessaro {

// What the sliding-window recogniser publishes for every processed window.
struct StreamingTranscriptionUpdate {
  std::string text;                   // the window's text, also the new volatile text
  bool isConfirmed = false;           // the window met the confirmation rule (the previous volatile text was promoted)
  float confidence = 0;               // the window result's confidence
  std::chrono::system_clock::time_point timestamp{};  // wall-clock time the update was built
  std::vector<std::int64_t> tokenIds;  // the tokens this window added, repeats already removed
  std::vector<TokenTiming> tokenTimings;  // times from the start of the stream; empty without timings

  // The `token` texts of tokenTimings, in order.
  std::vector<std::string> tokens() const;

  bool operator==(const StreamingTranscriptionUpdate&) const = default;
};

}  // namespace tessaro
