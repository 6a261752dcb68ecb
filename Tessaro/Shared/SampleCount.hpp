#pragma once

#include <cstdint>
#include <optional>

namespace tessaro {

// Checked conversions of durations to sample counts. Durations come from host-set fields, so
// any of them may be NaN, infinite or too large for a 64-bit position: those have no count.

// Int(samples) truncated toward zero, or none when `samples` is not finite or its truncation
// leaves the signed 64-bit range.
std::optional<std::int64_t> truncatedSampleCount(double samples);

// round(seconds) (to the nearest whole second, halves away from zero) times `sampleRate`,
// multiplied as 64-bit integers; none when `seconds` is not finite or a step leaves the range.
std::optional<std::int64_t> wholeSecondsSampleCount(double seconds, std::int64_t sampleRate);

}  // namespace tessaro
