/*
 * Turns a segment's times in seconds into sample indices at the rate the caller gives. The
 * conversions share one helper, whose error names the field and its value in seconds.
 */
#include "Tessaro/VAD/VadSegment.hpp"

#include <string>

#include "Tessaro/Shared/NumberFormatting.hpp"
#include "Tessaro/VAD/SampleArithmetic.hpp"
#include "Tessaro/VAD/VadError.hpp"
#include "Tessaro/VAD/VadSegmentationConfig.hpp"

namespace tessaro {
namespace {

std::int64_t sampleAt(const char* field, double seconds, std::int64_t sampleRate) {
  const auto sample = truncatedSampleCount(seconds * static_cast<double>(sampleRate));
  if (!sample) throw VadError::invalidConfiguration(std::string(field) + " = " + describeDouble(seconds));
  return *sample;
}

}  // namespace

std::int64_t VadSegment::startSample(std::int64_t sampleRate) const { return sampleAt("startTime", startTime, sampleRate); }

std::int64_t VadSegment::endSample(std::int64_t sampleRate) const { return sampleAt("endTime", endTime, sampleRate); }

std::int64_t VadSegment::sampleCount(std::int64_t sampleRate) const {
  // With times 0.19 and 0.31 at a rate of 10, the indices are 1 and 3, so the count is 2, while
  // truncating the duration itself would give 1.
  return saturatingSubtract(endSample(sampleRate), startSample(sampleRate));
}

}  // namespace tessaro
