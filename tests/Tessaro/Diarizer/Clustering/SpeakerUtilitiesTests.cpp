/*
 * Exercises the speaker helper functions as plain calls: distances, assignment decisions,
 * validation, creation, moving averages, and edits to a history passed in by the caller. The
 * history helpers return new lists together with a flag that tells the caller whether the main
 * embedding needs recalculating. Refusals come back as infinity, null, an empty optional or a
 * failure value. Many of them also write an error line, which CategoryLog captures, so it has to
 * be constructed before the calls it observes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Runtime/UUID.hpp"
#include "Tessaro/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "tests/Tessaro/Diarizer/Clustering/SpeakerFixtures.hpp"

namespace speaker_utilities_tests {

namespace utilities = tessaro::SpeakerUtilities;
using platform::LogLevel;
using platform::UUID;
using speaker_fixtures::at;
using speaker_fixtures::CategoryLog;
using tessaro::RawEmbedding;
using tessaro::Speaker;
using utilities::AssignmentConfig;
using Vector = std::vector<float>;

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

// Same vector, random ids and rising timestamps, so lists are compared by entry identity and time.
std::vector<RawEmbedding> entries(std::size_t count, double start) {
  std::vector<RawEmbedding> list;
  for (std::size_t i = 0; i < count; ++i) list.emplace_back(UUID::random(), Vector{1, 0}, at(start + i));
  return list;
}

}  // namespace

TEST(SpeakerUtilitiesTest, CosineDistance) {
  // The captured log starts empty, which lets the check after the loop show that valid pairs write
  // nothing.
  CategoryLog log("SpeakerUtilities");
  const struct {
    Vector a, b;
    float distance;
  } cases[] = {
      {{1, 0}, {0, 1}, 1}, {{1, 0}, {-1, 0}, 2}, {{1, 0}, {2, 0}, 0},  // sums of squares 1 and 4: the division path
      {{3, 4}, {4, 3}, 1 - 24.0f / 25},
  };
  // The distance is 1 minus the cosine and so runs from 0 to 2. For (3, 4) and (4, 3) the dot
  // product is 24 and the lengths are 5 and 5, giving 1 - 24/25 = 0.04.
  for (const auto& c : cases) EXPECT_NEAR(utilities::cosineDistance(c.a, c.b), c.distance, 1e-6f);
  EXPECT_TRUE(log.messages().empty());

  // Unusable pairs give infinity, which is larger than any real distance, so they cannot win a
  // search for the smallest one.
  EXPECT_EQ(utilities::cosineDistance({}, {}), infinity);
  EXPECT_TRUE(log.has(LogLevel::error, "Invalid embeddings: a.count=0, b.count=0"));
  EXPECT_EQ(utilities::cosineDistance({1, 2, 3}, {1, 2, 3, 4}), infinity);
  EXPECT_TRUE(log.has(LogLevel::error, "Invalid embeddings: a.count=3, b.count=4"));
  EXPECT_EQ(utilities::cosineDistance({0, 0}, {1, 0}), infinity);
  EXPECT_EQ(utilities::cosineDistance({std::nanf(""), 0}, {1, 0}), infinity);
  EXPECT_TRUE(log.has(LogLevel::error, "Zero magnitude embedding detected"));
}

TEST(SpeakerUtilitiesTest, AssignmentDecisionsUnderTheMacOSPreset) {
  const auto& config = AssignmentConfig::macOS();
  EXPECT_EQ(AssignmentConfig::current(), config);
  EXPECT_EQ(AssignmentConfig::iOS().maxDistanceForAssignment, 0.55f);
  // A distance below 0.2 is accepted whatever the duration; from 0.2 upwards the segment must also
  // be long enough. Updating is stricter than assigning: 5 s at distance 0.5 is assigned without
  // an update, while 4 s at 0.45 does both. A NaN distance fails each comparison and so ends at
  // the last refusal, whose reason names the duration although 5 s is long enough.
  const struct {
    float distance, duration;
    bool assign, update;
    const char* reason;
  } cases[] = {
      {0.1f, 0.5f, true, false, "Very high confidence match"},
      {0.1f, 5, true, true, "Very high confidence match"},
      {0.3f, 2, true, false, "Sufficient confidence and duration"},
      {0.3f, 5, true, true, "Sufficient confidence and duration"},
      {0.5f, 5, true, false, "Sufficient confidence and duration"},
      {0.65f, 5, false, false, "Distance too far"},
      {0.5f, 0.5f, false, false, "Duration too short"},
      {0.2f, 0.5f, false, false, "Duration too short"},  // exactly 0.2 falls to the ordinary rules
      {0.45f, 4, true, true, "Sufficient confidence and duration"},
      {std::nanf(""), 5, false, false, "Duration too short"},
  };
  for (const auto& c : cases) {
    const auto decision = utilities::shouldAssignSpeaker(c.distance, c.duration, config);
    EXPECT_EQ(decision.shouldAssign, c.assign) << c.distance << " " << c.duration;
    EXPECT_EQ(decision.shouldUpdate, c.update) << c.distance << " " << c.duration;
    EXPECT_EQ(decision.reason, c.reason) << c.distance << " " << c.duration;
    // For a NaN distance the confidence is NaN as well, and NaN does not compare equal to itself.
    if (!std::isnan(c.distance)) {
      EXPECT_EQ(decision.confidence, 1 - c.distance);
    }
  }
  // Confidence is reported for refusals too: 1 - 0.65 = 0.35.
  EXPECT_FLOAT_EQ(utilities::shouldAssignSpeaker(0.65f, 5, config).confidence, 0.35f);
}

TEST(SpeakerUtilitiesTest, ClosestSpeakerKeepsTheFirstOfATie) {
  EXPECT_EQ(utilities::findClosestSpeaker({1, 0}, {}).speaker, nullptr);
  EXPECT_EQ(utilities::findClosestSpeaker({1, 0}, {}).distance, infinity);
  // Both are perpendicular to the query (1, 0) and so tie at distance 1. The zero vector is at
  // infinity, so it loses even as the first candidate and yields no speaker when it is alone.
  const auto a = std::make_shared<Speaker>("a", std::nullopt, Vector{0, 1});
  const auto b = std::make_shared<Speaker>("b", std::nullopt, Vector{0, -1});
  const auto zero = std::make_shared<Speaker>("z", std::nullopt, Vector{0, 0});
  const auto closest = utilities::findClosestSpeaker({1, 0}, {zero, a, b});
  EXPECT_EQ(closest.speaker, a);
  EXPECT_FLOAT_EQ(closest.distance, 1);
  EXPECT_EQ(utilities::findClosestSpeaker({1, 0}, {zero}).speaker, nullptr);
}

TEST(SpeakerUtilitiesTest, EmbeddingValidation) {
  CategoryLog log("SpeakerUtilities");
  EXPECT_TRUE(utilities::validateEmbedding({0.2f, 0}, 0.1f));
  // The checks run in the order empty, magnitude, finite values. A NaN makes the magnitude NaN and
  // is refused there, while an infinite value passes the magnitude check and needs the last one.
  const struct {
    Vector embedding;
    const char* line;
  } refused[] = {
      {{}, "Empty embedding"},
      {{0.05f, 0.05f}, "Low magnitude embedding: 0.07071068"},
      {{0.1f, 0}, "Low magnitude embedding: 0.1"},  // equal to the minimum
      {{1, std::nanf("")}, "Low magnitude embedding: nan"},
      {{1, infinity}, "Embedding contains NaN or Inf"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(utilities::validateEmbedding(c.embedding, 0.1f)) << c.line;
    EXPECT_TRUE(log.has(LogLevel::error, c.line)) << c.line;
  }
}

TEST(SpeakerUtilitiesTest, SpeakerCreation) {
  CategoryLog log("SpeakerUtilities");
  const auto& config = AssignmentConfig::macOS();
  // The result is a variant holding either the parameters or a failure with its reason. The
  // duration is checked against an inclusive minimum: 3.9 s is refused here, and 4.0 s passes
  // below.
  const auto tooShort = utilities::validateSpeakerCreation("3", std::nullopt, 3.9f, {1, 0}, config);
  ASSERT_TRUE(std::holds_alternative<utilities::SpeakerCreationFailure>(tooShort));
  EXPECT_EQ(std::get<utilities::SpeakerCreationFailure>(tooShort).reason, "Duration 3.9 < minimum 4.0");

  const auto weak = utilities::validateSpeakerCreation("3", std::nullopt, 4.0f, {0.05f, 0}, config);
  EXPECT_EQ(std::get<utilities::SpeakerCreationFailure>(weak).reason, "Invalid embedding: failed quality checks");

  // Without a name the id supplies one, and (0, 2) is normalised to (0, 1).
  const auto valid = utilities::validateSpeakerCreation("3", std::nullopt, 4.0f, {0, 2}, config);
  const auto& params = std::get<utilities::SpeakerCreationParams>(valid);
  EXPECT_EQ(params.name, "Speaker 3");
  EXPECT_EQ(params.embedding, (Vector{0, 1}));
  EXPECT_EQ(params.createdAt, params.updatedAt);

  // createSpeaker turns a validation failure into a null pointer and logs its reason.
  EXPECT_EQ(utilities::createSpeaker("4", std::nullopt, 2.5f, {1, 0}, config), nullptr);
  EXPECT_TRUE(log.has(LogLevel::error, "Failed to create speaker: Duration 2.5 < minimum 4.0"));
  const auto speaker = utilities::createSpeaker("4", std::string("Ann"), 5, {3, 4}, config);
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->name(), "Ann");
  EXPECT_EQ(speaker->currentEmbedding(), (Vector{0.6f, 0.8f}));
  EXPECT_EQ(speaker->updateCount(), 1);
  EXPECT_TRUE(speaker->rawEmbeddings().empty());
  EXPECT_FALSE(speaker->isPermanent());
}

TEST(SpeakerUtilitiesTest, MovingAverageUpdate) {
  CategoryLog log("SpeakerUtilities");
  // Both inputs are normalised before the blend; raw values would give 0.9 x 2 and 0.1 x 5. The
  // length of (0.9, 0.1) is 0.90554, so the result is (0.99388, 0.11043).
  const auto updated = utilities::updateEmbedding({2, 0}, {0, 5}, 0.9f);
  ASSERT_TRUE(updated);
  EXPECT_NEAR((*updated)[0], 0.99388373f, 1e-6f);  // (0.9, 0.1) normalised
  EXPECT_NEAR((*updated)[1], 0.11043153f, 1e-6f);
  EXPECT_FALSE(utilities::updateEmbedding({}, {1, 0}, 0.9f));
  EXPECT_FALSE(utilities::updateEmbedding({1, 0, 0}, {1, 0}, 0.9f));
  // Earlier lines must go, because the next check compares the whole log, including the order of
  // its two messages.
  log.clear();
  EXPECT_FALSE(utilities::updateEmbedding({1, 0}, {0.05f, 0}, 0.9f));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Low magnitude embedding: 0.05", "Invalid embeddings for update"}));
}

TEST(SpeakerUtilitiesTest, HistoryAdditionsAndRemovals) {
  CategoryLog log("SpeakerUtilities");
  const auto segment = UUID::random();
  // A capacity below 1 acts as 1, so the list can still take the new entry. At most one old entry
  // is dropped: 3 entries with capacity -7 stay at 3. Recalculation is asked for once the result
  // holds more than one entry.
  const struct {
    std::size_t before;
    std::int64_t capacity;
    std::size_t after;
    bool recalculate;
  } cases[] = {{0, 50, 1, false}, {2, 50, 3, true}, {50, 50, 50, true}, {5, 5, 5, true}, {1, 0, 1, false}, {3, -7, 3, true}};
  for (const auto& c : cases) {
    const auto list = entries(c.before, 0);
    const auto added = utilities::addRawEmbedding(list, segment, {0, 4}, at(99), c.capacity);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->updated.size(), c.after) << c.before << " " << c.capacity;
    EXPECT_EQ(added->shouldRecalculate, c.recalculate);
    EXPECT_EQ(added->updated.back().embedding(), (Vector{0, 1}));
    // When one entry was dropped, before equals after, so the new front is list[1]. A list of one
    // is excluded because its sole entry was replaced and list[1] does not exist.
    if (c.before >= static_cast<std::size_t>(std::max<std::int64_t>(c.capacity, 1)) && c.before > 1) {
      EXPECT_EQ(added->updated.front(), list[c.before - c.after + 1]);
    }
  }
  EXPECT_FALSE(utilities::addRawEmbedding({}, segment, {0.01f}, at(0), 50));
  EXPECT_TRUE(log.has(LogLevel::error, "Invalid embedding for segment " + segment.uuidString()));

  const auto only = entries(1, 0);
  const auto removed = utilities::removeRawEmbedding(only, only[0].segmentId());
  EXPECT_TRUE(removed.updated.empty());
  EXPECT_EQ(removed.removed, only[0]);
  // An empty history has no mean to compute, so no recalculation is asked for. Removing one of two
  // entries leaves one, and then it is.
  EXPECT_FALSE(removed.shouldRecalculate);
  const auto two = entries(2, 0);
  EXPECT_TRUE(utilities::removeRawEmbedding(two, two[1].segmentId()).shouldRecalculate);
  // An unknown id returns the list unchanged and no removed entry.
  const auto none = utilities::removeRawEmbedding(two, UUID::random());
  EXPECT_EQ(none.updated, two);
  EXPECT_FALSE(none.removed);
}

TEST(SpeakerUtilitiesTest, SegmentUpdates) {
  CategoryLog log("SpeakerUtilities");
  // A segment of 0.5 s is under the 1.0 s minimum and is turned down without a log line, since a
  // short segment is ordinary input.
  EXPECT_FALSE(utilities::updateSpeakerWithSegment({1, 0}, {}, 1, {0, 1}, 0.5f, UUID::random(), 0.9f, 1.0f));
  EXPECT_TRUE(log.messages().empty());

  // With no main embedding there is nothing to blend into, but the segment still joins the history
  // (2 + 1 entries) and the duration (3 + 1.5 s).
  const auto result = utilities::updateSpeakerWithSegment({}, entries(2, 0), 3, {0, 2}, 1.5f, UUID::random(), 0.9f, 1.0f);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->updatedMainEmbedding);
  EXPECT_EQ(result->updatedRawEmbeddings.size(), 3u);
  EXPECT_EQ(result->updatedDuration, 4.5f);
  EXPECT_TRUE(result->shouldRecalculate);

  // A segment of exactly the minimum length is accepted.
  const auto blended = utilities::updateSpeakerWithSegment({1, 0}, {}, 0, {0, 1}, 1, UUID::random(), 0.9f, 1.0f);
  ASSERT_TRUE(blended && blended->updatedMainEmbedding);
  EXPECT_NEAR((*blended->updatedMainEmbedding)[1], 0.11043153f, 1e-6f);  // blends into the given main embedding
  EXPECT_FALSE(utilities::updateSpeakerWithSegment({1, 0}, {}, 0, {0.01f, 0}, 1, UUID::random(), 0.9f, 1.0f));
}

TEST(SpeakerUtilitiesTest, MergesKeepTheNewestOldestFirstOverTheCapacity) {
  const auto newer = entries(30, 100);
  const auto older = entries(30, 0);
  // The older list is passed first, and 60 entries are ten over the capacity, so seconds 0 to 9 go
  // and older[10] becomes the front.
  const auto merged = utilities::mergeSpeakers(older, 1.5f, newer, 2.0f, 50);
  ASSERT_EQ(merged.mergedRaw.size(), 50u);
  EXPECT_EQ(merged.mergedRaw.front(), older[10]);
  EXPECT_EQ(merged.mergedRaw.back(), newer[29]);
  EXPECT_EQ(merged.mergedDuration, 3.5f);
  EXPECT_EQ(merged.newMainEmbedding, (Vector{1, 0}));

  // Under the capacity nothing is sorted: index 10 is the first entry of the second list although
  // it is older than the ten before it.
  const auto small = utilities::mergeSpeakers(entries(10, 50), 0, entries(10, 0), 0, 50);
  EXPECT_EQ(small.mergedRaw.size(), 20u);
  EXPECT_EQ(small.mergedRaw[10].timestamp(), at(0));  // concatenation order

  // A negative capacity acts as zero here, unlike in addRawEmbedding, where the least is one. An
  // empty history yields no main embedding.
  const auto none = utilities::mergeSpeakers(older, 0, newer, 0, -3);
  EXPECT_TRUE(none.mergedRaw.empty());
  EXPECT_FALSE(none.newMainEmbedding);
}

TEST(SpeakerUtilitiesTest, Averages) {
  // The first vector sets the length, so the three-value one is skipped and the mean (0.5, 0.5) is
  // normalised. If the first vector is empty there is no usable length, and the call gives no
  // result even though a valid vector follows.
  const auto average = utilities::averageEmbeddings({{1, 0}, {0, 1}, {5, 5, 5}});
  ASSERT_TRUE(average);
  EXPECT_NEAR((*average)[0], 0.70710678f, 1e-6f);
  EXPECT_NEAR((*average)[1], 0.70710678f, 1e-6f);
  EXPECT_FALSE(utilities::averageEmbeddings({}));
  EXPECT_FALSE(utilities::averageEmbeddings({{}, {1, 0}}));
}

}  // namespace speaker_utilities_tests
