/*
 * Scores embeddings by cosine distance, turns a distance and a duration into a decision, and
 * builds new embeddings, histories and speakers as fresh values that the caller has to store.
 * Quality checks run on incoming embeddings before they are normalised, averaged or put into a
 * history. A segment update passes through validation, normalisation, the history append and then
 * the moving average, while a merge derives its main embedding from the combined history alone.
 * The recalculation flags are only reported; no function here acts on them.
 */
#include "Tessaro/Diarizer/Clustering/SpeakerUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Tessaro/Diarizer/Clustering/EmbeddingHistory.hpp"
#include "Tessaro/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro::SpeakerUtilities {
namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

const AppLogger& logger() {
  // Built on first use, which C++ makes thread-safe and independent of the order in which other
  // translation units initialise their statics.
  static const AppLogger instance("SpeakerUtilities");
  return instance;
}

platform::WallTime currentWallTime() { return platform::Clock::system().wallNow(); }

}  // namespace

const AssignmentConfig& AssignmentConfig::macOS() {
  static const AssignmentConfig config{0.65f, 0.45f, 4.0f, 1.0f};
  return config;
}

// Differs from the macOS preset only in the assignment limit: at distance 0.6 a two-second segment
// is assigned under macOS and refused here.
const AssignmentConfig& AssignmentConfig::iOS() {
  static const AssignmentConfig config{0.55f, 0.45f, 4.0f, 1.0f};
  return config;
}

const AssignmentConfig& AssignmentConfig::current() { return macOS(); }

// The default name reads `this->id` because the parameter `id` has already been moved from. This
// relies on `id` being declared before `name` in the struct, since members initialise in
// declaration order.
SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, platform::WallTime createdAt,
                                             platform::WallTime updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || b.empty() || a.size() != b.size()) {
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
    return infinity;
  }
  // One pass with eight partial sums of each kind, which the compiler keeps in vector registers.
  float dot[8] = {}, squaresA[8] = {}, squaresB[8] = {};
  const std::size_t count = a.size();
  // The largest multiple of 8 within the length: 256 leaves no tail, 259 leaves three elements for
  // the scalar loop. Float addition is not associative, so the lane sums can differ in the last
  // bits from a plain running sum.
  const std::size_t blocked = count - count % 8;
  for (std::size_t i = 0; i < blocked; i += 8) {
    for (std::size_t lane = 0; lane < 8; ++lane) {
      const float x = a[i + lane], y = b[i + lane];
      dot[lane] += x * y;
      squaresA[lane] += x * x;
      squaresB[lane] += y * y;
    }
  }
  float product = 0, sa = 0, sb = 0;
  for (std::size_t lane = 0; lane < 8; ++lane) {
    product += dot[lane];
    sa += squaresA[lane];
    sb += squaresB[lane];
  }
  for (std::size_t i = blocked; i < count; ++i) {
    product += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  // Written as a negation so that a NaN sum, which fails every comparison, also ends here.
  if (!(sa > 0 && sb > 0)) {
    logger().warning("Zero magnitude embedding detected");
    return infinity;
  }
  // Unit vectors (the normal case) skip the square roots and the division.
  const bool unit = std::fabs(sa - 1) <= unitTolerance && std::fabs(sb - 1) <= unitTolerance;
  // Within the tolerance the shortcut costs little accuracy: with both sums at 1.0005 and a
  // product of 0.5 it yields 0.5 where the full formula gives 0.49975.
  const float similarity = unit ? product : product / (std::sqrt(sa) * std::sqrt(sb));
  // Rounding and the shortcut can push the similarity slightly outside [-1, 1]; clamping both ends
  // keeps the distance from exceeding 2 or going negative.
  if (similarity <= -1) return 2;
  return 1 - std::min(similarity, 1.0f);
}

bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  const float magnitude = std::sqrt(VDSPOperations::sumOfSquares(embedding));
  // A NaN magnitude fails this negated test and is rejected here. An infinite element gives an
  // infinite magnitude, which passes, so the scan below is still needed.
  if (!(magnitude > minMagnitude)) {
    logger().warning("Low magnitude embedding: " + describeFloat(magnitude));
    return false;
  }
  if (std::any_of(embedding.begin(), embedding.end(), [](float value) { return !std::isfinite(value); })) {
    logger().error("Embedding contains NaN or Inf");
    return false;
  }
  return true;
}

// With the macOS preset, 0.15 at 0.5 s is assigned without an update, 0.3 at 5 s is assigned and
// updates, 0.5 at 5 s is assigned only, and 0.3 at 0.5 s is refused as too short. Confidence is
// not clamped: distances above 1 make it negative.
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
  const float confidence = 1 - distance;
  if (distance < veryCloseDistance) {
    return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
  }
  if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
    return {true, distance <= config.maxDistanceForUpdate && duration >= config.minSpeakerDuration, confidence,
            "Sufficient confidence and duration"};
  }
  // Distance is tested before duration, so a segment that is both too far and too short reports
  // the distance.
  if (distance >= config.maxDistanceForAssignment) return {false, false, confidence, "Distance too far"};
  return {false, false, confidence, "Duration too short"};
}

ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                  const std::vector<std::shared_ptr<Speaker>>& candidates) {
  // Starting at infinity with a strict comparison means a candidate whose distance is infinite can
  // never win, which leaves the speaker null.
  ClosestSpeaker closest{nullptr, infinity};
  for (const auto& candidate : candidates) {
    const float distance = candidate->withFields(
        [&](const Speaker::Fields& fields) { return cosineDistance(embedding, fields.currentEmbedding); });
    if (distance < closest.distance) closest = {candidate, distance};
  }
  return closest;
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config) {
  // The negated form also refuses a NaN duration.
  if (!(duration >= config.minSpeakerDuration)) {
    return SpeakerCreationFailure{"Duration " + describeFloat(duration) + " < minimum " +
                                  describeFloat(config.minSpeakerDuration)};
  }
  if (!validateEmbedding(embedding, qualityThreshold)) {
    return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
  }
  // One clock reading serves both timestamps, so a new speaker starts with equal creation and
  // update times.
  const auto time = currentWallTime();
  return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), time, time);
}

std::shared_ptr<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                       const std::vector<float>& embedding, const AssignmentConfig& config) {
  const auto result = validateSpeakerCreation(id, name, duration, embedding, config);
  if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
    logger().error("Failed to create speaker: " + failure->reason);
    return nullptr;
  }
  const auto& params = std::get<SpeakerCreationParams>(result);
  // The record is not entered in any SpeakerManager. Passing it to initializeKnownSpeakers stores
  // this very object, while upsertSpeaker takes only its values.
  return std::make_shared<Speaker>(params.id, params.name, params.embedding, params.duration, params.createdAt,
                                   params.updatedAt, false);
}

std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current, const std::vector<float>& newEmbedding,
                                                  float alpha) {
  // Only the new embedding gets the quality check; the current one merely has to be non-empty and
  // of equal length.
  if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, qualityThreshold)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  // Both inputs are normalised first so that `alpha` alone sets their weights, whatever their
  // magnitudes. It is the share of the old embedding: with alpha 0.9, c = (1, 0) and n = (0, 1),
  // the mix (0.9, 0.1) normalises to about (0.994, 0.110).
  const auto c = VDSPOperations::l2Normalize(current);
  const auto n = VDSPOperations::l2Normalize(newEmbedding);
  std::vector<float> mixed(n.size());
  for (std::size_t i = 0; i < n.size(); ++i) mixed[i] = n[i] * (1 - alpha) + c[i] * alpha;
  return VDSPOperations::l2Normalize(mixed);
}

std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& list, const platform::UUID& segmentId,
                                                    const std::vector<float>& embedding, platform::WallTime timestamp,
                                                    std::int64_t maxCapacity) {
  if (!validateEmbedding(embedding, qualityThreshold)) {
    logger().warning("Invalid embedding for segment " + segmentId.uuidString());
    return std::nullopt;
  }
  const auto capacity = static_cast<std::size_t>(std::max<std::int64_t>(maxCapacity, 1));
  RawEmbeddingAddition result{list, false};
  // At most one entry is dropped, so a list already over capacity is not cut down to it: 60
  // entries at capacity 50 stay 60.
  if (result.updated.size() >= capacity) result.updated.erase(result.updated.begin());
  result.updated.emplace_back(segmentId, embedding, timestamp);
  // Counted after the append: going from one entry to two leaves the flag false, from two to three
  // sets it.
  result.shouldRecalculate = result.updated.size() > 2;
  return result;
}

RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, const platform::UUID& segmentId) {
  RawEmbeddingRemoval result{list, std::nullopt, false};
  const auto found = EmbeddingHistory::findSegment(result.updated, segmentId);
  if (found == result.updated.end()) return result;
  // Copied before the erase invalidates `found`. One entry is removed, so another entry with the
  // same segment id would stay in the list.
  result.removed = *found;
  result.updated.erase(found);
  // Set whenever something remains to average, unlike the addition, which needs more than two
  // entries.
  result.shouldRecalculate = !result.updated.empty();
  return result;
}

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            float segmentDuration, const platform::UUID& segmentId,
                                                            float alpha, float minSegmentDuration) {
  if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
  // Checked on the raw vector, because after normalisation even a very faint embedding would have
  // magnitude 1 and pass the threshold.
  if (!validateEmbedding(segmentEmbedding, qualityThreshold)) return std::nullopt;
  const auto normalized = VDSPOperations::l2Normalize(segmentEmbedding);
  auto added = addRawEmbedding(currentRawEmbeddings, segmentId, normalized, currentWallTime(), historyCapacity);
  if (!added) return std::nullopt;
  // The main embedding can be absent here, for example when the current one is empty or has
  // another length. The history and duration in the result still include the segment, so callers
  // must test that field before storing it.
  return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, normalized, alpha), std::move(added->updated),
                             currentDuration + segmentDuration, added->shouldRecalculate};
}

MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::int64_t maxCapacity) {
  MergedSpeakers result;
  result.mergedRaw.reserve(speaker1Raw.size() + speaker2Raw.size());
  result.mergedRaw.insert(result.mergedRaw.end(), speaker1Raw.begin(), speaker1Raw.end());
  result.mergedRaw.insert(result.mergedRaw.end(), speaker2Raw.begin(), speaker2Raw.end());
  // Trimming comes before the mean so that dropped entries have no influence on it. Histories of
  // 40 and 30 entries at capacity 50 lose 20, yet the merged duration counts both speakers in
  // full. Capacity 0, allowed here unlike in addRawEmbedding, leaves no entries and so no main
  // embedding.
  EmbeddingHistory::keepNewest(result.mergedRaw, static_cast<std::size_t>(std::max<std::int64_t>(maxCapacity, 0)));
  result.mergedDuration = speaker1Duration + speaker2Duration;
  result.newMainEmbedding = EmbeddingHistory::normalizedMean(
      result.mergedRaw, [](const RawEmbedding& entry) -> const auto& { return entry.embedding(); });
  return result;
}

std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
  // Uses the same routine as mergeSpeakers, with the vectors passed through as they are. Lengths
  // of 256, 128 and 256 average the first and third.
  return EmbeddingHistory::normalizedMean(embeddings, [](const std::vector<float>& embedding) -> const auto& {
    return embedding;
  });
}

}  // namespace tessaro::SpeakerUtilities
