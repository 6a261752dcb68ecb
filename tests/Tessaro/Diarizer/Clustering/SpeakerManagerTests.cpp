/*
 * Checks how the speaker store assigns embeddings to speakers, numbers new ones, and seeds,
 * merges, updates and removes them. Most tests build embeddings at a known cosine distance, call
 * the store and then compare ids, the shared record objects and exact log lines. Pointer
 * comparisons matter here: they tell whether the store kept its record, took over the caller's or
 * made a new one. Numbering runs through many of the tests, since seeding, upserts and resets all
 * move the next id that an assignment hands out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Runtime/UUID.hpp"
#include "Tessaro/Diarizer/Clustering/SpeakerManager.hpp"
#include "tests/Tessaro/Diarizer/Clustering/SpeakerFixtures.hpp"

namespace speaker_manager_tests {

using platform::LogLevel;
using platform::UUID;
using speaker_fixtures::at;
using speaker_fixtures::atDistance;
using speaker_fixtures::axis;
using speaker_fixtures::CategoryLog;
using tessaro::RawEmbedding;
using tessaro::Speaker;
using tessaro::SpeakerInitializationMode;
using tessaro::SpeakerManager;
using Strings = std::vector<std::string>;

namespace {

// The distance reported when no speaker is close enough.
constexpr float infinity = std::numeric_limits<float>::infinity();
// The last number a new speaker can get.
constexpr std::int64_t maxId = std::numeric_limits<std::int64_t>::max();

// The online diarizer's thresholds for its default clustering threshold of 0.7.
class SpeakerManagerTest : public testing::Test {
 protected:
  SpeakerManager store{0.84f, 0.56f, 1.0f, 2.0f};
  // Filters by category and not by store, so lines from further managers created inside a test
  // land here too.
  CategoryLog log{"SpeakerManager"};

  // The default direction gives several known speakers the same embedding; tests in which distance
  // matters pass different axes. Each one starts with 3 seconds of speech and no history.
  std::shared_ptr<Speaker> known(const std::string& id, bool permanent = false, std::size_t direction = 0) {
    return std::make_shared<Speaker>(id, "Known " + id, axis(direction), 3.0f, std::nullopt, std::nullopt, permanent);
  }
};

}  // namespace

TEST_F(SpeakerManagerTest, FirstSpeakersAreNumberedFromOne) {
  const auto first = store.assignSpeaker(axis(0), 2.0f);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), "1");
  EXPECT_EQ(first->name(), "Speaker 1");
  EXPECT_EQ(first->rawEmbeddings().size(), 1u);
  EXPECT_EQ(first->duration(), 2.0f);
  EXPECT_EQ(first->updateCount(), 1);
  // With no speaker stored yet there is nothing to measure against, so the distance is infinite.
  EXPECT_TRUE(log.has(LogLevel::info, "Created new speaker 1 (distance to closest: inf)"));
  EXPECT_EQ(store.getSpeaker("1"), first);  // the stored record itself

  // Axis 1 is at distance 1.0 from speaker 1, beyond the 0.84 threshold, and one second is just
  // long enough to create a speaker.
  const auto second = store.assignSpeaker(axis(1), 1.0f, 0.3f, std::nullopt, std::string("Alice"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id(), "2");
  EXPECT_EQ(second->name(), "Alice");
  EXPECT_TRUE(log.has(LogLevel::info, "Created new speaker 2 (distance to closest: 1.0)"));
  // A name has no effect when the embedding goes to a known speaker.
  EXPECT_EQ(store.assignSpeaker(axis(1), 1.0f, 1.0f, std::nullopt, std::string("Bob"))->name(), "Alice");
}

TEST_F(SpeakerManagerTest, TooLittleSpeechOrAWrongLengthCreatesNothing) {
  EXPECT_EQ(store.assignSpeaker(axis(0), 0.5f), nullptr);
  EXPECT_TRUE(log.has(LogLevel::debug, "Audio segment too short (0.5s) to create new speaker"));
  for (const std::size_t length : {255u, 0u, 257u}) {
    // Five seconds would be enough speech, so the refusal comes from the length alone. The lengths
    // lie on both sides of 256, plus the empty vector.
    EXPECT_EQ(store.assignSpeaker(std::vector<float>(length, 0.5f), 5.0f), nullptr);
    EXPECT_TRUE(log.has(LogLevel::error, "Invalid embedding size: " + std::to_string(length)));
  }
  EXPECT_EQ(store.speakerCount(), 0);
  // A refused creation must not use up a number.
  EXPECT_EQ(store.nextSpeakerId(), 1);
}

TEST_F(SpeakerManagerTest, DistanceDecidesBetweenRefiningAddingTimeAndCreating) {
  // Below 0.56 the embedding refines the speaker, from there up to 0.84 it adds only time, and
  // from 0.84 on it creates a new speaker. The two exact cases pin both comparisons as strict: a
  // distance equal to a threshold counts as beyond it.
  const struct {
    float distance;
    bool exactThreshold;  // the threshold named below is set to the measured distance
    bool speakerThresholdIt;
    bool assigned, refined;
  } cases[] = {
      {0.3f, false, false, true, true},  {0.7f, false, false, true, false},
      {0.84f, true, true, false, false}, {0.56f, true, false, true, false},
  };
  for (const auto& c : cases) {
    SpeakerManager fresh(0.84f, 0.56f, 1.0f, 2.0f);
    const auto speaker = fresh.assignSpeaker(axis(0), 2.0f);
    const auto embedding = atDistance(c.distance);
    // Rounding can put the computed distance a little off the nominal one, so equality is tested
    // against the value the store itself computes.
    const float measured = fresh.cosineDistance(speaker->currentEmbedding(), embedding);
    if (c.exactThreshold) (c.speakerThresholdIt ? fresh.speakerThreshold : fresh.embeddingThreshold) = measured;
    // A copy taken before the second assignment, which changes the same record in place.
    const auto before = speaker->fields();
    const auto result = fresh.assignSpeaker(embedding, 1.5f);
    ASSERT_TRUE(result) << c.distance;
    EXPECT_EQ(result == speaker, c.assigned) << c.distance;
    if (!c.assigned) {
      EXPECT_EQ(result->id(), "2");
      continue;
    }
    // The new 1.5 seconds are added to the first 2.0 whether or not the embedding was refined.
    EXPECT_EQ(speaker->duration(), 3.5f) << c.distance;
    EXPECT_EQ(speaker->updateCount(), c.refined ? 2 : 1) << c.distance;
    EXPECT_EQ(speaker->rawEmbeddings().size(), c.refined ? 2u : 1u) << c.distance;
    EXPECT_EQ(speaker->currentEmbedding() != before.currentEmbedding, c.refined) << c.distance;
    // Not strictly later, as both assignments may fall on the same clock reading.
    EXPECT_GE(speaker->updatedAt(), before.updatedAt);
  }
}

TEST_F(SpeakerManagerTest, FindSpeakerIsInclusiveAndFindsNothingAboveTheThreshold) {
  const auto speaker = store.assignSpeaker(axis(0), 2.0f);
  const auto embedding = atDistance(0.5f);
  const float distance = store.cosineDistance(axis(0), embedding);
  // The threshold equals the computed distance, so a match here shows that the lookup includes its
  // limit.
  const auto match = store.findSpeaker(embedding, distance);
  EXPECT_EQ(match.id, "1");
  EXPECT_EQ(match.distance, distance);
  const auto miss = store.findSpeaker(embedding, 0.4f);
  EXPECT_FALSE(miss.id);
  EXPECT_EQ(miss.distance, infinity);
  // assignSpeaker with the same threshold does not assign.
  EXPECT_NE(store.assignSpeaker(embedding, 2.0f, 1.0f, distance), speaker);

  // Speaker 1 is at distance 0 and speaker 2 at 0.5, and the closest comes first.
  const auto matches = store.findMatchingSpeakers(axis(0), 1.0f);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].id, "1");
  EXPECT_EQ(matches[1].id, "2");
  // Axis 5 is at right angles to both stored embeddings, so each is at distance 1, above 0.5.
  EXPECT_TRUE(store.findMatchingSpeakers(axis(5), 0.5f).empty());
  EXPECT_EQ(store.findSpeakers([](const Speaker& s) { return s.id() == "2"; }), Strings{"2"});
}

TEST_F(SpeakerManagerTest, KnownSpeakerModes) {
  // In the last case the reset preserves the permanent speaker 1, so the incoming one still meets
  // it and is refused just as an overwrite would be.
  const struct {
    SpeakerInitializationMode mode;
    bool storedPermanent, preserve;
    bool replaced, merged;
    const char* line;
  } cases[] = {
      {SpeakerInitializationMode::skip, false, true, false, false, "Speaker 1 is already initialized. Skipping new speaker."},
      {SpeakerInitializationMode::overwrite, false, true, true, false,
       "Speaker 1 is already initialized. Overwriting old speaker."},
      {SpeakerInitializationMode::overwrite, true, true, false, false,
       "Failed to overwrite Speaker 1 because it is permanent. Skipping"},
      {SpeakerInitializationMode::overwrite, true, false, true, false,
       "Speaker 1 is already initialized. Overwriting old speaker."},
      {SpeakerInitializationMode::merge, false, true, false, true,
       "Speaker 1 is already initialized. Merging with old speaker."},
      {SpeakerInitializationMode::merge, true, true, false, false,
       "Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. Skipping"},
      {SpeakerInitializationMode::reset, true, true, false, false,
       "Failed to overwrite Speaker 1 because it is permanent. Skipping"},
  };
  for (const auto& c : cases) {
    SpeakerManager fresh(0.84f, 0.56f, 1.0f, 2.0f);
    // Some cases expect the same line; without clearing, a line left by an earlier case could
    // satisfy a later one.
    log.clear();
    const auto stored = known("1", c.storedPermanent);
    fresh.initializeKnownSpeakers({stored});
    // Same id, but another direction, name and history, so it shows whose data the store holds
    // afterwards.
    const auto incoming = known("1", false, 1);
    incoming->setName("Incoming");
    incoming->setRawEmbeddings({RawEmbedding(UUID::random(), axis(1), at(0))});
    fresh.initializeKnownSpeakers({incoming}, c.mode, c.preserve);
    EXPECT_TRUE(log.has(LogLevel::error, c.line)) << c.line;
    const auto now = fresh.getSpeaker("1");
    // Overwriting puts the caller's object into the store. A merge or a refusal keeps the stored
    // object, and a merge changes it in place.
    EXPECT_EQ(now == incoming, c.replaced) << c.line;
    if (!c.replaced) {
      EXPECT_EQ(now, stored) << c.line;
    }
    EXPECT_EQ(now->name(), c.replaced || c.merged ? "Incoming" : "Known 1") << c.line;
    // A merge adds both durations, 3 + 3 = 6; otherwise one speaker's 3 seconds remain.
    EXPECT_EQ(now->duration(), c.merged ? 6.0f : 3.0f) << c.line;
    EXPECT_EQ(fresh.nextSpeakerId(), 2);
  }
}

TEST_F(SpeakerManagerTest, SeededNumbersAreReserved) {
  // The highest number is 10, so the next is 11, whatever the order; "alice" has no number and
  // reserves none. Seeding also keeps all three apart although their embeddings are equal.
  store.initializeKnownSpeakers({known("3"), known("10"), known("alice")});
  EXPECT_TRUE(log.has(LogLevel::info, "Initialized known speaker: 10 with 0 raw embeddings"));
  EXPECT_TRUE(log.has(LogLevel::info, "Initialized with 3 known speakers, next ID will be: 11"));
  EXPECT_EQ(store.assignSpeaker(axis(1), 2.0f)->id(), "11");

  SpeakerManager five(0.84f, 0.56f, 1.0f, 2.0f);
  for (std::size_t i = 1; i <= 5; ++i) five.assignSpeaker(axis(i), 2.0f);
  // Overwriting number 2 must not pull the numbering back to 3, where it would run into speakers 3
  // to 5.
  five.initializeKnownSpeakers({known("2", false, 9)}, SpeakerInitializationMode::overwrite);
  EXPECT_EQ(five.assignSpeaker(axis(20), 2.0f)->id(), "6");

  SpeakerManager skipped(0.84f, 0.56f, 1.0f, 2.0f);
  auto wrongLength = std::make_shared<Speaker>("40", std::nullopt, axis(0, 192));
  // Neither the 192-value embedding nor the null pointer is stored, and the skipped id 40 is not
  // reserved either.
  skipped.initializeKnownSpeakers({wrongLength, nullptr});
  EXPECT_TRUE(log.has(LogLevel::error, "Skipping speaker 40 - invalid embedding size: 192"));
  EXPECT_EQ(skipped.speakerCount(), 0);
  EXPECT_EQ(skipped.nextSpeakerId(), 1);
}

TEST_F(SpeakerManagerTest, ResetModeClearsFirstAndRewindsTheNumbering) {
  store.initializeKnownSpeakers({known("2", true), known("7", true, 1), known("9", false, 2)});
  // The next number is worked out again from what is left: 7 is the highest survivor, so it
  // becomes 8, and the dropped 9 can be given out again.
  store.reset(true);
  EXPECT_EQ(store.speakerIds(), (Strings{"2", "7"}));
  EXPECT_EQ(store.nextSpeakerId(), 8);
  EXPECT_TRUE(log.has(LogLevel::info, "Speaker database reset"));

  // Without preservation the permanent 2 and 7 go as well, before speaker 4 is added.
  store.initializeKnownSpeakers({known("4", false, 3)}, SpeakerInitializationMode::reset, false);
  EXPECT_EQ(store.speakerIds(), Strings{"4"});
  EXPECT_EQ(store.nextSpeakerId(), 5);
  store.reset(false);
  EXPECT_EQ(store.speakerCount(), 0);
  EXPECT_EQ(store.nextSpeakerId(), 1);
  EXPECT_EQ(store.highestSpeakerId(), 0);
}

TEST_F(SpeakerManagerTest, ListsAreSortedByCharacterCodes) {
  store.initializeKnownSpeakers({known("1"), known("2", true, 1), known("10", true, 2)});
  EXPECT_EQ(store.speakerIds(), (Strings{"1", "10", "2"}));
  EXPECT_EQ(store.permanentSpeakerIds(), (Strings{"10", "2"}));
  EXPECT_EQ(store.getSpeakerList().size(), 3u);
  EXPECT_EQ(store.getAllSpeakers().at("10"), store.getSpeaker("10"));
  EXPECT_TRUE(store.hasSpeaker("2"));
  EXPECT_FALSE(store.hasSpeaker("3"));
  EXPECT_EQ(store.getSpeaker("3"), nullptr);
  store.resetPermanentFlags();
  EXPECT_TRUE(store.permanentSpeakerIds().empty());
}

TEST_F(SpeakerManagerTest, PermanenceMarks) {
  store.initializeKnownSpeakers({known("1")});
  store.makeSpeakerPermanent("1");
  EXPECT_TRUE(store.getSpeaker("1")->isPermanent());
  store.revokePermanence("1");
  EXPECT_FALSE(store.getSpeaker("1")->isPermanent());
  // Speaker 8 does not exist; both calls report that in the log and nothing else signals the
  // failure.
  store.makeSpeakerPermanent("8");
  store.revokePermanence("8");
  for (const char* line : {"Marking speaker 1 as permanent.", "Revoking permanence from speaker 1."}) {
    EXPECT_TRUE(log.has(LogLevel::info, line)) << line;
  }
  for (const char* line : {"Failed to mark speaker 8 as permanent (speaker not found).",
                           "Failed to revoke permanence from speaker 8 (speaker not found)."}) {
    EXPECT_TRUE(log.has(LogLevel::error, line)) << line;
  }
}

TEST_F(SpeakerManagerTest, MergeablePairsAndMerging) {
  const auto close = atDistance(0.1f);
  store.initializeKnownSpeakers({known("a", true), std::make_shared<Speaker>("b", std::nullopt, close, 2.0f)});
  // The pair reads source first, then destination. The permanent "a" has to survive, so "b" is the
  // source.
  EXPECT_EQ(store.findMergeablePairs(0.5f), (std::vector<SpeakerManager::MergeablePair>{{"b", "a"}}));
  store.initializeKnownSpeakers({std::make_shared<Speaker>("0", std::nullopt, close, 1.0f, std::nullopt, std::nullopt, false)});
  // "0" comes first in the scan and is not permanent: it merges into the permanent "a".
  EXPECT_EQ(store.findMergeablePairs(0.5f),
            (std::vector<SpeakerManager::MergeablePair>{{"0", "a"}, {"b", "0"}, {"b", "a"}}));

  // Both "a" and "b" are now permanent, so that pair drops out and the two pairs with "0" remain.
  store.makeSpeakerPermanent("b");
  EXPECT_EQ(store.findMergeablePairs(0.5f).size(), 2u);
  EXPECT_TRUE(log.has(LogLevel::info, "findMergeablePairs: Skipping a and b as both are permanent"));
  EXPECT_EQ(store.findMergeablePairs(0.5f, false).size(), 3u);

  // Merging a speaker into itself must do nothing; treating it as an ordinary merge would remove
  // the record it had just merged into.
  store.mergeSpeaker("b", "b");
  store.mergeSpeaker("b", "a");  // a permanent source stops the merge
  EXPECT_TRUE(store.hasSpeaker("b"));
  // The false lifts the protection of the permanent source. Durations add up to 3 + 2 = 5.
  store.mergeSpeaker("b", "a", std::string("Merged"), false);
  EXPECT_FALSE(store.hasSpeaker("b"));
  EXPECT_EQ(store.getSpeaker("a")->name(), "Merged");
  EXPECT_EQ(store.getSpeaker("a")->duration(), 5.0f);
  EXPECT_TRUE(store.getSpeaker("a")->isPermanent());
  store.mergeSpeaker("missing", "a");
  // "0" and "a" are left; a missing source changes nothing.
  EXPECT_EQ(store.speakerCount(), 2);
}

TEST_F(SpeakerManagerTest, Removal) {
  store.initializeKnownSpeakers({known("1", true), known("2", false, 1), known("3", false, 2)});
  store.removeSpeaker("1");
  EXPECT_TRUE(log.has(LogLevel::error, "Failed to remove speaker: 1 (Speaker is permanent)"));
  store.removeSpeaker("1", false);
  EXPECT_TRUE(log.has(LogLevel::info, "Removing speaker: 1"));
  store.removeSpeaker("1");
  EXPECT_TRUE(log.has(LogLevel::error, "Failed to remove speaker: 1 (Speaker not found)"));

  store.makeSpeakerPermanent("2");
  // The predicate selects both remaining speakers, but the default protects the permanent 2, so
  // just 3 goes.
  store.removeSpeakers([](const Speaker&) { return true; });
  EXPECT_EQ(store.speakerIds(), Strings{"2"});
  EXPECT_TRUE(log.has(LogLevel::info, "Removing speaker 3 based on predicate"));
  store.removeSpeakers([](const Speaker& s) { return s.id() == "2"; }, false);
  EXPECT_EQ(store.speakerCount(), 0);
}

TEST_F(SpeakerManagerTest, InactiveSpeakersAreRemovedByTimeOrAge) {
  // Starts each case from the same three speakers, last updated at seconds 10, 10 and 30, because
  // removals empty the store.
  const auto seed = [&] {
    store.reset(false);
    store.upsertSpeaker("old", axis(0), 1, {}, 1, at(0), at(10));
    store.upsertSpeaker("kept", axis(1), 1, {}, 1, at(0), at(10), true);
    store.upsertSpeaker("new", axis(2), 1, {}, 1, at(0), at(30));
  };
  seed();
  // "old" and "kept" are both earlier than second 20, but "kept" is permanent.
  store.removeSpeakersInactive(at(20));
  EXPECT_EQ(store.speakerIds(), (Strings{"kept", "new"}));
  EXPECT_TRUE(log.has(LogLevel::info, "Removing speaker old due to inactivity"));
  store.removeSpeakersInactive(at(10), false);  // strictly earlier only
  EXPECT_EQ(store.speakerCount(), 2);

  // The age is counted back from now. Zero seconds removes everything updated earlier, and
  // negative infinity does too, sparing just the permanent speaker. Infinity, 1e300 and
  // not-a-number must remove nothing, though none of them converts to a clock duration.
  const struct {
    double seconds;
    bool keepIfPermanent;
    Strings left;
  } cases[] = {
      {0, false, {}},
      {std::numeric_limits<double>::infinity(), false, {"kept", "new", "old"}},
      {std::nan(""), false, {"kept", "new", "old"}},
      {-std::numeric_limits<double>::infinity(), true, {"kept"}},
      {1e300, false, {"kept", "new", "old"}},
  };
  for (const auto& c : cases) {
    seed();
    store.removeSpeakersInactive(c.seconds, c.keepIfPermanent);
    EXPECT_EQ(store.speakerIds(), c.left) << c.seconds;
  }
  // Times far outside the clock's usual range still compare.
  store.upsertSpeaker("ancient", axis(0), 1, {}, 1, platform::WallTime::min(), platform::WallTime::min());
  // The span from the lowest clock time to now may not fit the clock's duration type. If it
  // wrapped, the oldest record would look recent and stay.
  store.removeSpeakersInactive(1e9, false);
  EXPECT_FALSE(store.hasSpeaker("ancient"));
}

TEST_F(SpeakerManagerTest, UpsertWritesValuesNotTheObject) {
  const auto record = std::make_shared<Speaker>("42", "Alice", axis(0), 2.0f);
  // Sixty copies of one entry; the upsert must keep them all, neither trimming the list nor
  // dropping equal entries.
  record->setRawEmbeddings(std::vector<RawEmbedding>(60, RawEmbedding(UUID::random(), axis(0), at(0))));
  record->setUpdateCount(7);
  store.upsertSpeaker(*record);
  const auto stored = store.getSpeaker("42");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored, record);
  // The record's name "Alice" is not carried over; a new speaker written this way is named after
  // its id.
  EXPECT_EQ(stored->name(), "42");
  EXPECT_EQ(stored->rawEmbeddings().size(), 60u);
  EXPECT_EQ(stored->updateCount(), 7);
  EXPECT_TRUE(log.has(LogLevel::info, "Inserted new speaker: 42"));
  EXPECT_EQ(store.assignSpeaker(axis(9), 2.0f)->id(), "43");

  store.makeSpeakerPermanent("42");
  const auto createdAt = stored->createdAt();
  // On an existing speaker, neither the passed creation time nor the false permanence flag takes
  // effect, while embedding, duration and history come from the call.
  store.upsertSpeaker("42", {3, 4}, 9.0f, {}, 2, at(1), std::nullopt, false);
  EXPECT_TRUE(stored->isPermanent());
  EXPECT_EQ(stored->name(), "42");
  EXPECT_EQ(stored->createdAt(), createdAt);
  EXPECT_EQ(stored->currentEmbedding(), (std::vector<float>{3, 4}));  // as given, not normalised
  EXPECT_EQ(stored->duration(), 9.0f);
  EXPECT_TRUE(log.has(LogLevel::info, "Updated existing speaker: 42"));
  // 43 went to the assignment above; updating 42 does not move the numbering.
  EXPECT_EQ(store.nextSpeakerId(), 44);
}

TEST_F(SpeakerManagerTest, NumberingSaturatesAtTheTopOfTheRange) {
  // Leaves exactly one number, the maximum itself, for the next assignment.
  store.upsertSpeaker(std::to_string(maxId - 1), axis(0), 1);
  EXPECT_EQ(store.nextSpeakerId(), maxId);
  const auto last = store.assignSpeaker(axis(1), 2.0f);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id(), std::to_string(maxId));
  // The top number is taken, so creation fails with null instead of overflowing or giving out an
  // id twice.
  EXPECT_EQ(store.assignSpeaker(axis(2), 2.0f), nullptr);
  EXPECT_TRUE(log.has(LogLevel::error, "Cannot create new speaker: no speaker number is left after " + std::to_string(maxId)));
  EXPECT_EQ(store.speakerCount(), 2);
  // Assignment to known speakers goes on.
  EXPECT_EQ(store.assignSpeaker(axis(1), 2.0f), last);

  SpeakerManager seeded(0.84f, 0.56f, 1.0f, 2.0f);
  seeded.initializeKnownSpeakers({known(std::to_string(maxId))});
  // The next id stays at the maximum although that number is already in use, so this value alone
  // does not tell whether a speaker can still be created.
  EXPECT_EQ(seeded.nextSpeakerId(), maxId);
  EXPECT_EQ(seeded.assignSpeaker(axis(3), 2.0f), nullptr);
  // Clearing the store frees the numbers, and counting starts from 1 again.
  seeded.reset(false);
  EXPECT_EQ(seeded.assignSpeaker(axis(3), 2.0f)->id(), "1");
}

TEST_F(SpeakerManagerTest, AnAllZeroEmbeddingBecomesASpeakerNothingMatches) {
  const auto zero = store.assignSpeaker(std::vector<float>(256, 0.0f), 2.0f);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->rawEmbeddings().size(), 0u);  // too weak for the history
  // A zero vector has no direction, so it does not match even an identical one; the same input
  // creates a second speaker.
  EXPECT_NE(store.assignSpeaker(std::vector<float>(256, 0.0f), 2.0f), zero);
  EXPECT_EQ(store.speakerCount(), 2);
}

}  // namespace speaker_manager_tests
