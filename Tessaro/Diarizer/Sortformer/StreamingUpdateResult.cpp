/*
 * Takes over the probability arrays of one update and derives the row counts from their sizes, so
 * no stored count can disagree with the data.
 */
#include "Tessaro/Diarizer/Sortformer/StreamingUpdateResult.hpp"

namespace tessaro {
namespace {

std::int64_t rowsOf(const std::vector<float>& values, std::int64_t columns) {
  // An incomplete last row is not counted: 10 values in 4 columns give 2.
  return columns > 0 ? static_cast<std::int64_t>(values.size()) / columns : 0;
}

}  // namespace

StreamingUpdateResult::StreamingUpdateResult(std::vector<float> confirmedValues, std::vector<float> tentativeValues,
                                             std::int64_t numSpeakersValue)
    : confirmed(std::move(confirmedValues)), tentative(std::move(tentativeValues)), numSpeakers(numSpeakersValue) {}

std::int64_t StreamingUpdateResult::confirmedFrameCount() const { return rowsOf(confirmed, numSpeakers); }

std::int64_t StreamingUpdateResult::tentativeFrameCount() const { return rowsOf(tentative, numSpeakers); }

}  // namespace tessaro
