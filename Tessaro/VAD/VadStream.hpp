#pragma once

#include <cstdint>
#include <optional>

#include "Tessaro/VAD/VadState.hpp"

namespace tessaro {

// What a streaming caller carries from one chunk to the next; one per stream.
struct VadStreamState {
  VadState modelState;                       // recurrent model state after the last chunk
  bool triggered = false;                    // inside speech
  std::optional<std::int64_t> tempEndSample; // inside speech: end of the chunk where the pending run of low chunks began
  std::int64_t processedSamples = 0;         // samples of all chunks so far (their real lengths)

  // Zero model state, not triggered, no pending end, nothing processed.
  static VadStreamState initial();

  bool operator==(const VadStreamState&) const = default;
};

// Speech started or ended, at a sample position counted from the stream's beginning.
struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };

  Kind kind = Kind::speechStart;
  std::int64_t sampleIndex = 0;
  std::optional<double> time;  // seconds, rounded; only when the caller asked for seconds

  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }

  bool operator==(const VadStreamEvent&) const = default;
};

// One streaming step: the state for the next chunk, at most one event, the chunk's probability.
struct VadStreamResult {
  VadStreamState state;
  std::optional<VadStreamEvent> event;
  float probability = 0;
};

}  // namespace tessaro
