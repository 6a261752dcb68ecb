/*
 * Checks the store operations that move history entries between speakers, list the speaker names
 * and sum up statistics. The fixture's helper writes speakers straight into the store with a
 * chosen history, update count and duration, and returns the history, so that tests can compare
 * entries before and after. Results are checked in two places: in the store's own values and in
 * the exact log lines, whose rounded or uncapped figures can differ from the returned ones.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Platform/Runtime/UUID.hpp"
#include "Tessaro/Diarizer/Clustering/SpeakerManager.hpp"
#include "tests/Tessaro/Diarizer/Clustering/SpeakerFixtures.hpp"

namespace speaker_manager_maintenance_tests {

using platform::LogLevel;
using platform::UUID;
using speaker_fixtures::at;
using speaker_fixtures::axis;
using speaker_fixtures::CategoryLog;
using tessaro::RawEmbedding;
using tessaro::SpeakerManager;
using Strings = std::vector<std::string>;

namespace {

class SpeakerMaintenanceTest : public testing::Test {
 protected:
  SpeakerManager store{0.84f, 0.56f, 1.0f, 2.0f};
  CategoryLog log{"SpeakerManager"};

  // A speaker with `entries` history entries along axis 1 and the given update count.
  std::vector<RawEmbedding> add(const std::string& id, std::size_t entries, std::int64_t updateCount = 1,
                                float duration = 1.0f) {
    // The history lies along axis 1 while the speaker's embedding is axis 0, so a recalculation
    // from the history would show. Random ids and times one second apart keep the entries
    // distinct.
    std::vector<RawEmbedding> history;
    for (std::size_t i = 0; i < entries; ++i) history.emplace_back(UUID::random(), axis(1), at(i));
    store.upsertSpeaker(id, axis(0), duration, history, updateCount);
    return history;
  }
};

}  // namespace

TEST_F(SpeakerMaintenanceTest, ReassignmentMovesOneEntryAndNothingElse) {
  const auto source = add("1", 3, 1, 2.0f);
  const auto target = add("2", 50);
  // The middle entry of three is moved, so the check below also proves that the others keep their
  // order.
  ASSERT_TRUE(store.reassignSegment(source[1].segmentId(), "1", "2"));
  EXPECT_TRUE(log.has(LogLevel::info, "✅ Reassigned segment " + source[1].segmentId().uuidString() + " from 1 to 2"));
  const auto from = store.getSpeaker("1");
  const auto to = store.getSpeaker("2");
  EXPECT_EQ(from->rawEmbeddings(), (std::vector<RawEmbedding>{source[0], source[2]}));
  EXPECT_EQ(to->rawEmbeddings().size(), 51u);  // not cut to the cap
  EXPECT_EQ(to->rawEmbeddings().back(), source[1]);
  EXPECT_EQ(from->currentEmbedding(), axis(0));  // not recalculated
  EXPECT_EQ(from->duration(), 2.0f);
  EXPECT_EQ(from->updateCount(), 1);

  // With the same speaker as source and target, the entry is taken out and appended again: {0, 2}
  // becomes {2, 0}.
  ASSERT_TRUE(store.reassignSegment(source[0].segmentId(), "1", "1"));
  EXPECT_EQ(from->rawEmbeddings(), (std::vector<RawEmbedding>{source[2], source[0]}));
}

TEST_F(SpeakerMaintenanceTest, ReassignmentRefusals) {
  const auto source = add("1", 1);
  const auto target = add("2", 1);
  // In the last case the segment exists, but in the target; it must be looked up in the named
  // source alone.
  const struct {
    UUID segment;
    const char* from;
    const char* to;
    std::string line;
  } cases[] = {
      {source[0].segmentId(), "1", "9", "One or both speakers not found: from=1, to=9"},
      {source[0].segmentId(), "9", "1", "One or both speakers not found: from=9, to=1"},
      {target[0].segmentId(), "1", "2", "Segment " + target[0].segmentId().uuidString() + " not found in speaker 1"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(store.reassignSegment(c.segment, c.from, c.to)) << c.line;
    EXPECT_TRUE(log.has(LogLevel::error, c.line)) << c.line;
  }
  // A refused move must leave both histories as they were, with nothing taken out before the
  // failure is noticed.
  EXPECT_EQ(store.getSpeaker("1")->rawEmbeddings(), source);
  EXPECT_EQ(store.getSpeaker("2")->rawEmbeddings(), target);
}

TEST_F(SpeakerMaintenanceTest, NamesAreTheSortedIds) {
  EXPECT_TRUE(store.getCurrentSpeakerNames().empty());
  for (const char* id : {"2", "10", "1"}) add(id, 0);
  // Ids compare as text, so "10" comes before "2".
  EXPECT_EQ(store.getCurrentSpeakerNames(), (Strings{"1", "10", "2"}));
}

TEST_F(SpeakerMaintenanceTest, StatisticsOfAnEmptyStoreAreZeroAndUnlogged) {
  EXPECT_EQ(store.getGlobalSpeakerStats(), SpeakerManager::GlobalSpeakerStats{});
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(SpeakerMaintenanceTest, StatisticsAverageTheUpdateCounts) {
  add("1", 2, 1, 1.5f);
  add("2", 1, 3, 2.25f);
  add("3", 0, 0, 0.0f);
  // (1 + 3 + 0) / 3 / 10
  const auto stats = store.getGlobalSpeakerStats();
  EXPECT_EQ(stats.totalSpeakers, 3);
  EXPECT_EQ(stats.totalDuration, 3.75f);
  EXPECT_FLOAT_EQ(stats.averageConfidence, 4.0f / 3 / 10);
  // Speaker 3 has no history, so it is left out of this count, yet it still lowers the average
  // above.
  EXPECT_EQ(stats.speakersWithHistory, 2);
  // The log rounds: 3.75 is written as 3.8 and 0.1333 as 0.13.
  EXPECT_TRUE(log.has(LogLevel::info, "Global stats - Speakers: 3, Duration: 3.8s, Avg confidence: 0.13, With history: 2"));

  store.reset(false);
  add("1", 0, 1);
  add("2", 0, 3);
  // (1 + 3) / 2 / 10 = 0.2; speakers without history count in full.
  EXPECT_FLOAT_EQ(store.getGlobalSpeakerStats().averageConfidence, 0.2f);
}

TEST_F(SpeakerMaintenanceTest, ConfidenceIsCappedAndCountsSaturate) {
  // The average count is 20, so the confidence is 20 / 10 = 2. The returned value is capped at 1
  // while the log line shows the uncapped 2.00.
  for (int i = 1; i <= 30; ++i) add(std::to_string(i), 1, 20);
  EXPECT_EQ(store.getGlobalSpeakerStats().averageConfidence, 1.0f);
  EXPECT_TRUE(log.has(LogLevel::info, "Global stats - Speakers: 30, Duration: 30.0s, Avg confidence: 2.00, With history: 30"));

  store.reset(false);
  // Two counts at the top of the range do not fit in 64 bits when added. A wrapped sum would turn
  // negative and miss the cap.
  add("1", 0, std::numeric_limits<std::int64_t>::max());
  add("2", 0, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(store.getGlobalSpeakerStats().averageConfidence, 1.0f);
  add("3", 0, std::numeric_limits<std::int64_t>::min());
  add("4", 0, std::numeric_limits<std::int64_t>::min());
  add("5", 0, std::numeric_limits<std::int64_t>::min());
  // There is no floor at zero: three of the lowest counts outweigh two of the highest, and the
  // average stays negative.
  EXPECT_LT(store.getGlobalSpeakerStats().averageConfidence, 0.0f);
}

}  // namespace speaker_manager_maintenance_tests
