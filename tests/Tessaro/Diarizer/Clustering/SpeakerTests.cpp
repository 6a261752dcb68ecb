/*
 * Builds speakers with fixed vectors and timestamps and checks how their state moves as segments
 * arrive, entries are removed and records merge. A speaker holds a main embedding, a capped
 * history of raw entries, a spoken duration and an update count, and most tests change one of
 * these and check that the others follow or stay put. Timestamps made by the at() fixture serve as
 * labels: history() writes rising seconds and secondsOf() reads them back, so order and eviction
 * show up as plain numbers. Expected vectors have unit length, because stored embeddings are
 * normalised.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "Platform/Runtime/UUID.hpp"
#include "Tessaro/Diarizer/Clustering/Speaker.hpp"
#include "tests/Tessaro/Diarizer/Clustering/SpeakerFixtures.hpp"

namespace speaker_tests {

using platform::UUID;
using speaker_fixtures::at;
using speaker_fixtures::axis;
using tessaro::RawEmbedding;
using tessaro::Speaker;

namespace {

// `count` entries along axis 0 with timestamps start, start + 1 s, ...
std::vector<RawEmbedding> history(std::size_t count, double start, std::size_t length = 4) {
  // The entries share one embedding and get random ids, so a test can tell them apart by timestamp
  // or by whole-entry equality, not by vector. The length must match the speaker's main embedding
  // if the mean is to blend with it.
  std::vector<RawEmbedding> entries;
  for (std::size_t i = 0; i < count; ++i) entries.emplace_back(UUID::random(), axis(0, length), at(start + i));
  return entries;
}

// Turns timestamps back into the seconds given to at(), so history(3, 100) reads as 100, 101, 102.
std::vector<double> secondsOf(const std::vector<RawEmbedding>& entries) {
  std::vector<double> seconds;
  for (const auto& entry : entries) {
    seconds.push_back(std::chrono::duration<double>(entry.timestamp() - at(0)).count());
  }
  return seconds;
}

}  // namespace

TEST(SpeakerTest, ConstructionDefaults) {
  // With no arguments the id is a generated UUID in its 36-character text form. The round trip
  // through parse shows that it already has the canonical spelling, and the missing name falls
  // back to the id.
  const Speaker anonymous;
  EXPECT_EQ(anonymous.id().size(), 36u);
  ASSERT_TRUE(UUID::parse(anonymous.id()));
  EXPECT_EQ(UUID::parse(anonymous.id())->uuidString(), anonymous.id());
  EXPECT_EQ(anonymous.name(), anonymous.id());

  // (3, 4) has length 5 and is stored as (0.6, 0.8). The initial embedding sets the update count
  // to 1 but leaves no history entry.
  const Speaker four("4", std::nullopt, {3, 4}, 1.5f);
  EXPECT_EQ(four.name(), "4");
  EXPECT_EQ(four.currentEmbedding(), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(four.updateCount(), 1);
  EXPECT_TRUE(four.rawEmbeddings().empty());
  EXPECT_EQ(four.createdAt(), four.updatedAt());
  EXPECT_EQ(four.duration(), 1.5f);
  EXPECT_FALSE(four.isPermanent());
}

TEST(SpeakerTest, WeakEmbeddingsChangeNothing) {
  Speaker speaker("1", std::nullopt, {1, 0}, 2.0f, at(10), at(20));
  // The magnitudes are 0, about 0.0707, none and NaN. The second vector is too weak for an update,
  // but as an entry it would become (0.7071, 0.7071) and be accepted, hence the exception in the
  // loop.
  const std::vector<float> weak[] = {{0, 0}, {0.05f, 0.05f}, {}, {1, std::nanf("")}};
  for (const auto& embedding : weak) {
    speaker.updateMainEmbedding(3.0f, embedding, UUID::random(), 0.9f);
    // An entry is normalised on construction, so only a zero, empty or NaN one stays weak.
    if (embedding.size() != 2 || embedding[0] != 0.05f) speaker.addRawEmbedding(RawEmbedding(UUID::random(), embedding, at(30)));
  }
  EXPECT_EQ(speaker.duration(), 2.0f);
  EXPECT_EQ(speaker.updateCount(), 1);
  EXPECT_TRUE(speaker.rawEmbeddings().empty());
  EXPECT_EQ(speaker.updatedAt(), at(20));
  EXPECT_EQ(speaker.currentEmbedding(), (std::vector<float>{1, 0}));
}

TEST(SpeakerTest, UpdateBlendsTheHistoryMeanWithTheNewSegment) {
  // Both timestamps are pinned to at(0), so the final check can see that the update moved
  // updatedAt forward.
  Speaker speaker("1", std::nullopt, {1, 0}, 1.0f, at(0), at(0));
  speaker.addRawEmbedding(RawEmbedding(UUID::random(), {1, 0}, at(0)));
  const auto segment = UUID::random();
  speaker.updateMainEmbedding(2.0f, {0, 3}, segment, 0.9f);
  // History mean (0.7071, 0.7071); blend 0.1 x (0, 1) + 0.9 x mean = (0.63640, 0.73640), normalised.
  const auto main = speaker.currentEmbedding();
  EXPECT_NEAR(main[0], 0.6538656f, 1e-6f);
  EXPECT_NEAR(main[1], 0.7566107f, 1e-6f);
  EXPECT_EQ(speaker.duration(), 3.0f);
  EXPECT_EQ(speaker.updateCount(), 2);
  const auto entries = speaker.rawEmbeddings();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].segmentId(), segment);
  EXPECT_EQ(entries[1].embedding(), (std::vector<float>{0, 1}));
  EXPECT_GT(speaker.updatedAt(), at(0));
}

TEST(SpeakerTest, AdditionsDropOneFrontEntryAtOrOverTheCap) {
  // setRawEmbeddings takes 60 entries without trimming them. An addition then removes a single
  // entry and appends one, so the size stays at 50 or 60 and the old second entry becomes the
  // front. An oversized history is not cut down to the cap.
  for (const std::size_t start : {50u, 60u}) {
    Speaker speaker("1", std::nullopt, axis(0, 4));
    speaker.setRawEmbeddings(history(start, 0));
    const auto before = speaker.rawEmbeddings();
    speaker.addRawEmbedding(RawEmbedding(UUID::random(), axis(1, 4), at(1000)));
    const auto after = speaker.rawEmbeddings();
    ASSERT_EQ(after.size(), start);
    EXPECT_EQ(after.front(), before[1]);
    EXPECT_EQ(secondsOf(after).back(), 1000);
  }
}

TEST(SpeakerTest, MergeOverTheCapKeepsTheNewestOldestFirstSoTheOldestIsEvictedNext) {
  Speaker mine("1", std::nullopt, axis(0, 4));
  Speaker theirs("2", std::nullopt, axis(0, 4));
  // Together there are 60 entries, ten over the cap of 50.
  mine.setRawEmbeddings(history(30, 0));      // seconds 0...29
  theirs.setRawEmbeddings(history(30, 100));  // seconds 100...129
  mine.mergeWith(theirs);
  auto seconds = secondsOf(mine.rawEmbeddings());
  ASSERT_EQ(seconds.size(), 50u);
  EXPECT_EQ(seconds.front(), 10);  // the ten oldest (0...9) went
  EXPECT_EQ(seconds.back(), 129);
  EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end()));

  mine.addRawEmbedding(RawEmbedding(UUID::random(), axis(0, 4), at(500)));
  seconds = secondsOf(mine.rawEmbeddings());
  ASSERT_EQ(seconds.size(), 50u);
  EXPECT_EQ(seconds.front(), 11);  // the oldest kept entry was evicted, not a new one
  EXPECT_EQ(seconds.back(), 500);
}

TEST(SpeakerTest, MergeAtOrBelowTheCapKeepsTheConcatenationOrder) {
  Speaker mine("1", "Mine", axis(0, 4), 2.0f);
  Speaker theirs("2", "Theirs", axis(1, 4), 3.0f);
  // The receiver's entries are newer here, so sorting by time would put second 0 first. The 40
  // entries fit under the cap, and the other speaker's history simply follows at index 20.
  mine.setRawEmbeddings(history(20, 100));
  theirs.setRawEmbeddings(history(20, 0));
  theirs.setUpdateCount(4);
  const auto theirHistory = theirs.rawEmbeddings();
  mine.mergeWith(theirs);
  const auto seconds = secondsOf(mine.rawEmbeddings());
  ASSERT_EQ(seconds.size(), 40u);
  EXPECT_EQ(seconds[0], 100);
  EXPECT_EQ(seconds[19], 119);
  EXPECT_EQ(seconds[20], 0);
  EXPECT_EQ(mine.name(), "Mine");
  // Durations add up to 2 + 3 and update counts to 1 + 4. The source speaker is left as it was,
  // and the receiver keeps its name unless the call passes another.
  EXPECT_EQ(mine.duration(), 5.0f);
  EXPECT_EQ(mine.updateCount(), 5);
  EXPECT_EQ(theirs.rawEmbeddings(), theirHistory);
  EXPECT_EQ(theirs.duration(), 3.0f);

  mine.mergeWith(theirs, std::string("Both"));
  EXPECT_EQ(mine.name(), "Both");
}

TEST(SpeakerTest, MergingARecordIntoItselfDoublesItWithoutDeadlock) {
  Speaker speaker("1", std::nullopt, axis(0, 4), 2.0f);
  speaker.setRawEmbeddings(history(3, 0));
  // Doubling this count would overflow a signed 64-bit integer, so the sum has to be clamped at
  // the maximum.
  speaker.setUpdateCount(std::numeric_limits<std::int64_t>::max() - 1);
  // Source and target are the same object here, so its state must be read without locking it
  // twice, and the 3 entries must be copied before they are appended to themselves.
  speaker.mergeWith(speaker);
  EXPECT_EQ(speaker.rawEmbeddings().size(), 6u);
  EXPECT_EQ(speaker.duration(), 4.0f);
  EXPECT_EQ(speaker.updateCount(), std::numeric_limits<std::int64_t>::max());  // saturates
}

TEST(SpeakerTest, RemovingEntries) {
  // The main embedding differs from the single entry, so the checks below would notice if it had
  // been taken from that entry.
  Speaker speaker("1", std::nullopt, {0, 1});
  const RawEmbedding only(UUID::random(), {1, 0}, at(5));
  speaker.setRawEmbeddings({only});
  EXPECT_FALSE(speaker.removeRawEmbedding(UUID::random()));
  // Removal hands back the removed entry, while an unknown id gives an empty result.
  EXPECT_EQ(speaker.removeRawEmbedding(only.segmentId()), only);
  EXPECT_TRUE(speaker.rawEmbeddings().empty());
  EXPECT_EQ(speaker.currentEmbedding(), (std::vector<float>{0, 1}));  // unchanged by an empty history

  speaker.setRawEmbeddings({only, RawEmbedding(UUID::random(), {0, 1}, at(6))});
  speaker.removeRawEmbedding(only.segmentId());
  EXPECT_EQ(speaker.currentEmbedding(), (std::vector<float>{0, 1}));
}

TEST(SpeakerTest, MeansCountOnlyEntriesAsLongAsTheFirst) {
  Speaker speaker("1", std::nullopt, axis(0));
  // The 192-value entry does not match the first one's 256 values and is left out. The mean of
  // axes 0 and 2 is 0.5 on both, which normalises to 0.7071, and axis 1 stays exactly 0.
  speaker.setRawEmbeddings({RawEmbedding(UUID::random(), axis(0), at(0)), RawEmbedding(UUID::random(), axis(1, 192), at(1)),
                            RawEmbedding(UUID::random(), axis(2), at(2))});
  speaker.recalculateMainEmbedding();
  const auto main = speaker.currentEmbedding();
  ASSERT_EQ(main.size(), 256u);
  EXPECT_NEAR(main[0], 0.70710678f, 1e-6f);
  EXPECT_EQ(main[1], 0.0f);
  EXPECT_NEAR(main[2], 0.70710678f, 1e-6f);

  // A 192-value segment is recorded, but the blend with the 256-value main embedding is skipped.
  speaker.updateMainEmbedding(1.0f, axis(3, 192), UUID::random(), 0.9f);
  EXPECT_EQ(speaker.rawEmbeddings().size(), 4u);
  EXPECT_EQ(speaker.currentEmbedding(), main);
  EXPECT_EQ(speaker.duration(), 1.0f);
  // The segment still counts as an update: duration and count rise although the main embedding did
  // not move.
  EXPECT_EQ(speaker.updateCount(), 2);
}

TEST(SpeakerTest, IdentityIsTheIdAlone) {
  // The first two share an id but differ in name and embedding. Equal speakers must hash alike, or
  // unordered containers could hold the same id twice.
  const Speaker a("5", "A", {1, 0});
  const Speaker b("5", "B", {0, 1});
  const Speaker c("6", "A", {1, 0});
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));
}

}  // namespace speaker_tests
