#pragma once

#include <cstdint>

#include "Tessaro/ASR/ASRTypes.hpp"

namespace tessaro {

// The sliding-window recogniser's settings: windows of left context + chunk + right context
// that advance by one chunk, and the rule that confirms a window's text. Durations are seconds;
// the sample counts are derived on every use (seconds x 16000, truncated toward zero). A plain
// value: nothing here checks its fields until validate() is asked.
struct StreamingAsrConfig {
  double chunkSeconds = 15.0;                // centre chunk, also the step between windows
  double hypothesisChunkSeconds = 2.0;       // carried for hosts; the recogniser never reads it
  double leftContextSeconds = 10.0;          // audio before the chunk that a window includes
  double rightContextSeconds = 2.0;          // look-ahead after the chunk (none in the final windows)
  double minContextForConfirmation = 10.0;   // seconds received in total before a window can confirm
  double confirmationThreshold = 0.85;       // least window confidence that confirms (0...1)

  static StreamingAsrConfig default_();  // `default` is a keyword: 15 / 2 / 10 / 2 / 10 / 0.85
  static StreamingAsrConfig streaming();  // 11 / 1 / 2 / 2 / 10 / 0.8
  // chunk = chunkDuration, hypothesis = min(chunkDuration / 2, 1), left 10, right 2, min 10.
  static StreamingAsrConfig custom(double chunkDuration, double confirmationThreshold);

  std::int64_t chunkSamples() const;
  std::int64_t leftContextSamples() const;
  std::int64_t rightContextSamples() const;
  // The engine's configuration: 16 kHz, the standard decoder settings, streaming on, 480000.
  ASRConfig asrConfig() const;

  // Throws StreamingAsrError::invalidConfiguration naming the field when a duration that becomes
  // samples is not a finite, non-negative number, when the chunk is under one sample (the window
  // position would never advance) or when left + chunk + right samples do not fit 64 bits.
  void validate() const;

  bool operator==(const StreamingAsrConfig&) const = default;
};

}  // namespace tessaro
