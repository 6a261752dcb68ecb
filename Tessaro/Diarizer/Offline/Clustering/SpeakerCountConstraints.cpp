/*
 * Turns a host's optional speaker counts into a consistent minimum and maximum that the number of
 * embeddings can support. Each given count is bounded first and the two are compared afterwards,
 * so the result always has 1 <= min <= max.
 */
#include "Tessaro/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include <algorithm>
#include <string>

namespace tessaro {

const AppLogger& SpeakerCountConstraints::logger() {
  static const AppLogger instance("SpeakerCountConstraints");
  return instance;
}

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
  // The lower limit is applied last so that it wins: with 3 embeddings a count of 5 becomes 3, and
  // with 0 embeddings any count becomes 1.
  const auto bounded = [&](std::int64_t count) { return std::max<std::int64_t>(1, std::min(count, numEmbeddings)); };
  SpeakerCountConstraints constraints;
  if (numSpeakers) {
    constraints.minSpeakers = constraints.maxSpeakers = bounded(*numSpeakers);
  } else {
    constraints.minSpeakers = minSpeakers ? bounded(*minSpeakers) : 1;
    constraints.maxSpeakers = maxSpeakers ? bounded(*maxSpeakers) : std::max<std::int64_t>(1, numEmbeddings);
  }
  // A minimum of 4 with a maximum of 2 ends as 2 and 2. An exact count cannot get here, as it sets
  // both sides alike.
  if (constraints.minSpeakers > constraints.maxSpeakers) {
    logger().warning("minSpeakers (" + std::to_string(constraints.minSpeakers) + ") > maxSpeakers (" +
                     std::to_string(constraints.maxSpeakers) + "); clamping minSpeakers to " +
                     std::to_string(constraints.maxSpeakers));
    constraints.minSpeakers = constraints.maxSpeakers;
  }
  // Runs after the clamp, so bounds that meet also pin the count, even when no exact one was
  // given.
  if (constraints.minSpeakers == constraints.maxSpeakers) constraints.numSpeakers = constraints.minSpeakers;
  logger().debug("Resolved constraints: numSpeakers=" +
                 (constraints.numSpeakers ? std::to_string(*constraints.numSpeakers) : std::string("nil")) +
                 ", min=" + std::to_string(constraints.minSpeakers) + ", max=" + std::to_string(constraints.maxSpeakers));
  return constraints;
}

}  // namespace tessaro
