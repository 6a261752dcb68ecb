#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/UUID.hpp"
#include "Tessaro/Diarizer/Clustering/RawEmbedding.hpp"
#include "Tessaro/Diarizer/Clustering/Speaker.hpp"

// Comparing, validating, creating, updating and merging speakers held as plain values. Stateless
// apart from its logger (category "SpeakerUtilities"); every operation may run on any thread at
// once, takes its lists and vectors as values and never changes its arguments.
namespace tessaro::SpeakerUtilities {

// An assignment policy.
struct AssignmentConfig {
  float maxDistanceForAssignment = 0;  // a distance below it may assign the segment
  float maxDistanceForUpdate = 0;      // a distance at or below it may also update the main embedding
  float minSpeakerDuration = 0;        // seconds needed before an update, and to create a speaker
  float minSegmentDuration = 0;        // seconds a segment needs to be assigned at ordinary distances

  static const AssignmentConfig& macOS();  // 0.65, 0.45, 4.0, 1.0
  static const AssignmentConfig& iOS();    // 0.55, 0.45, 4.0, 1.0
  static const AssignmentConfig& current();  // the macOS preset

  bool operator==(const AssignmentConfig&) const = default;
};

struct AssignmentDecision {
  bool shouldAssign = false;
  bool shouldUpdate = false;
  float confidence = 0;  // 1 - distance
  std::string reason;

  bool operator==(const AssignmentDecision&) const = default;
};

struct SpeakerCreationParams {
  std::string id;
  std::string name;
  float duration = 0;
  std::vector<float> embedding;
  platform::WallTime createdAt;
  platform::WallTime updatedAt;

  // An absent name becomes "Speaker " followed by the id; the rest is stored unchanged.
  SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                        platform::WallTime createdAt, platform::WallTime updatedAt);
};

struct SpeakerCreationFailure {
  std::string reason;
};

// success (the parameters) or failure (a reason).
using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
  std::optional<std::vector<float>> updatedMainEmbedding;
  std::vector<RawEmbedding> updatedRawEmbeddings;
  float updatedDuration = 0;
  bool shouldRecalculate = false;
};

struct ClosestSpeaker {
  std::shared_ptr<Speaker> speaker;  // none when no candidate is comparable
  float distance = 0;
};

struct RawEmbeddingAddition {
  std::vector<RawEmbedding> updated;
  bool shouldRecalculate = false;
};

struct RawEmbeddingRemoval {
  std::vector<RawEmbedding> updated;
  std::optional<RawEmbedding> removed;
  bool shouldRecalculate = false;
};

struct MergedSpeakers {
  std::vector<RawEmbedding> mergedRaw;
  float mergedDuration = 0;
  std::optional<std::vector<float>> newMainEmbedding;
};

constexpr float veryCloseDistance = 0.2f;     // below it a match is taken whatever the segment's length
constexpr float unitTolerance = 0.001f;       // sums of squares this close to 1 count as unit vectors
constexpr float qualityThreshold = 0.1f;      // least embedding magnitude for creation, updates and history
constexpr std::int64_t historyCapacity = 50;  // the capacity updateSpeakerWithSegment keeps

// Cosine distance in [0, 2] (0 same direction, 1 orthogonal, 2 opposite); positive infinity,
// with a log line, for empty vectors, different lengths, zero magnitude or NaN content.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);

// True for a non-empty, finite embedding whose magnitude is above `minMagnitude`; otherwise
// false with a log line saying which check failed.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude);

AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);

// The candidate with the strictly smallest distance (ties keep the earlier one); no candidate
// and positive infinity when none is comparable. Each candidate is read under its own lock.
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                  const std::vector<std::shared_ptr<Speaker>>& candidates);

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config);

// A new speaker from validated parameters, or none with the error "Failed to create speaker: ".
std::shared_ptr<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                       const std::vector<float>& embedding, const AssignmentConfig& config);

// The normalised moving average n * (1 - alpha) + c * alpha of the normalised inputs.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current, const std::vector<float>& newEmbedding,
                                                  float alpha);

// Appends the normalised embedding, dropping the first entry when the list holds `maxCapacity`
// or more. A capacity below 1 acts as 1.
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& list, const platform::UUID& segmentId,
                                                    const std::vector<float>& embedding, platform::WallTime timestamp,
                                                    std::int64_t maxCapacity);

RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, const platform::UUID& segmentId);

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            float segmentDuration, const platform::UUID& segmentId,
                                                            float alpha, float minSegmentDuration);

// Both histories in order; over `maxCapacity` (a negative capacity acts as 0) the newest
// `maxCapacity` entries, stored oldest first as Speaker::mergeWith keeps them.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::int64_t maxCapacity);

// The normalised mean of the vectors as long as the first; none for no vectors or an empty first.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

}  // namespace tessaro::SpeakerUtilities
