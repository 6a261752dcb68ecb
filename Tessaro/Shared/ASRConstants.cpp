/*
 * Counts encoder frames, rounding a partial frame up: 1281 samples give 2.
 */
#include "Tessaro/Shared/ASRConstants.hpp"

#include <cmath>

namespace tessaro::ASRConstants {

std::int64_t calculateEncoderFrames(std::int64_t samples) {
  // The cast to double keeps the fraction that ceil needs; integer division would drop it.
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(samples) / samplesPerEncoderFrame));
}

}  // namespace tessaro::ASRConstants
