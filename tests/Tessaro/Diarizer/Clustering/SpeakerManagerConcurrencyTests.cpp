// The speaker store and its records used from many threads at once. Run under ThreadSanitizer
// too: every access to the database, the numbering and a record's fields must be ordered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "Platform/Runtime/UUID.hpp"
#include "Tessaro/Diarizer/Clustering/SpeakerManager.hpp"
#include "tests/Tessaro/Diarizer/Clustering/SpeakerFixtures.hpp"

namespace speaker_manager_concurrency_tests {

using speaker_fixtures::axis;
using tessaro::Speaker;
using tessaro::SpeakerInitializationMode;
using tessaro::SpeakerManager;

namespace {

// Must divide the embedding size evenly: 256 / 8 leaves 32 axes per thread, so the numbering test
// below covers all 256 axes. An even count also splits the mixed test into as many changing
// threads as reading ones.
constexpr int threadCount = 8;
// Long enough for thousands of interleavings, short enough for sanitizer builds on two cores.
constexpr auto phaseLength = std::chrono::milliseconds(1500);

// Warnings go to standard error; thousands of them would bury the test output.
class QuietStandardError {
 public:
  // GoogleTest allows one capture of standard error at a time, so two of these objects must not
  // overlap. The tests declare theirs first, which makes it outlive the store and the threads.
  QuietStandardError() { testing::internal::CaptureStderr(); }
  // Ends the capture and drops the text; without this call standard error would stay redirected
  // for later tests.
  ~QuietStandardError() { testing::internal::GetCapturedStderr(); }
};

// Gives "0" to "40" or "alice". The small range makes threads collide on the same ids, and "alice"
// mixes in an id that has no number.
std::string randomId(std::mt19937& random) {
  const int pick = static_cast<int>(random() % 42);
  return pick == 41 ? "alice" : std::to_string(pick);
}

// One random change of the store.
void change(SpeakerManager& store, std::mt19937& random) {
  // Two different axes are at cosine distance 1, beyond the 0.84 threshold. With 24 of them,
  // assignments soon hit stored speakers as well as creating new ones.
  const auto embedding = axis(random() % 24);
  switch (random() % 12) {
    case 0:
    case 1:
    case 2:
      // Durations are 0.5, 1.5, 2.5 or 3.5 seconds; the shortest is too little to create a
      // speaker, so that path runs too.
      store.assignSpeaker(embedding, 0.5f + static_cast<float>(random() % 4));
      break;
    case 3:
      store.mergeSpeaker(randomId(random), randomId(random), std::nullopt, random() % 2 == 0);
      break;
    case 4:
      store.removeSpeaker(randomId(random), random() % 2 == 0);
      break;
    case 5:
      store.upsertSpeaker(randomId(random), embedding, 1.0f, {}, static_cast<std::int64_t>(random() % 5),
                          std::nullopt, std::nullopt, random() % 4 == 0);
      break;
    case 6: {
      const auto speakers = store.getSpeakerList();
      // An empty list would make the modulo below divide by zero; the same goes for the history
      // check.
      if (speakers.empty()) break;
      const auto& from = speakers[random() % speakers.size()];
      const auto entries = from->rawEmbeddings();
      if (entries.empty()) break;
      // By now another thread may have moved the entry or removed either speaker. A refusal is as
      // valid as a move, so the result is ignored.
      store.reassignSegment(entries[random() % entries.size()].segmentId(), from->id(), randomId(random));
      break;
    }
    case 7: {
      // Known speakers, new ones or the stored objects themselves (merged into themselves).
      std::vector<std::shared_ptr<Speaker>> known = {std::make_shared<Speaker>(randomId(random), std::nullopt, embedding)};
      if (auto stored = store.getSpeaker(randomId(random))) known.push_back(stored);
      // The values 1 to 3 leave out the reset mode, which clears the store first; clearing is left
      // to the rarer case 10.
      const auto mode = static_cast<SpeakerInitializationMode>(1 + random() % 3);  // merge, overwrite, skip
      store.initializeKnownSpeakers(known, mode, random() % 2 == 0);
      break;
    }
    case 8:
      store.makeSpeakerPermanent(randomId(random));
      break;
    case 9:
      store.revokePermanence(randomId(random));
      break;
    case 10:
      // With one case in twelve and then one chance in eight, about one change in 96 resets the
      // store, which leaves it time to fill up in between.
      if (random() % 8 == 0) store.reset(random() % 2 == 0);
      break;
    default:
      // A millisecond drops speakers that have just gone idle, while 1000 seconds is far longer
      // than the 1.5 second phase, so a record stamped during the run is not old enough.
      store.removeSpeakersInactive(random() % 2 ? 1e-3 : 1e3, true);
      break;
  }
}

// Reads of the store and of records obtained earlier, which other threads change or drop.
void read(SpeakerManager& store, std::vector<std::shared_ptr<Speaker>>& held, std::mt19937& random) {
  switch (random() % 6) {
    case 0:
      // The shared pointers keep records alive after the store lets go of them. Until this case
      // has run once, the list is empty and case 1 checks nothing.
      held = store.getSpeakerList();
      break;
    case 1:
      for (const auto& speaker : held) {
        // Every record here has a 256-value embedding, whatever merges and upserts did to it.
        EXPECT_EQ(speaker->toSendable().mainEmbedding.size(), speaker_fixtures::embeddingSize);
        EXPECT_EQ(speaker->fields().currentEmbedding.size(), speaker_fixtures::embeddingSize);
        EXPECT_FALSE(speaker->toJson().dump().empty());
      }
      break;
    case 2:
      (void)store.speakerIds();
      (void)store.permanentSpeakerIds();
      (void)store.getAllSpeakers();
      break;
    case 3:
      (void)store.findSpeaker(axis(random() % 24));
      (void)store.findMatchingSpeakers(axis(random() % 24));
      break;
    case 4:
      (void)store.findMergeablePairs(0.5f, random() % 2 == 0);
      (void)store.findSpeakers([](const Speaker& speaker) { return speaker.duration() > 2; });
      break;
    default:
      (void)store.getGlobalSpeakerStats();
      (void)store.getCurrentSpeakerNames();
      break;
  }
}

}  // namespace

TEST(SpeakerManagerConcurrency, ConcurrentChangesAndReadsKeepIdsAndNumberingConsistent) {
  QuietStandardError quiet;
  SpeakerManager store(0.84f, 0.56f, 1.0f, 2.0f);
  const auto deadline = std::chrono::steady_clock::now() + phaseLength;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&store, t, deadline] {
      // Fixed seeds 1 to 8 give each thread the same random sequence on every run; the
      // interleaving still varies.
      std::mt19937 random(static_cast<std::mt19937::result_type>(t + 1));
      std::vector<std::shared_ptr<Speaker>> held;
      while (std::chrono::steady_clock::now() < deadline) {
        if (t % 2 == 0) {
          change(store, random);
        } else {
          read(store, held, random);
        }
      }
    });
  }
  // The checks below need a store that no thread changes any more.
  for (auto& thread : threads) thread.join();

  std::int64_t highest = 0;
  for (const auto& [id, speaker] : store.getAllSpeakers()) {
    EXPECT_EQ(id, speaker->id());
    // Ids without a number, such as "alice", give no value here and do not count towards the
    // highest.
    if (const auto value = tessaro::numericSpeakerId(id)) highest = std::max(highest, *value);
  }
  // Changes use axes 0 to 23, so axis 200 is at distance 1 from whatever they left behind, and 5
  // seconds is long enough. This call therefore has to create a speaker and take a fresh number.
  const auto created = store.assignSpeaker(axis(200), 5.0f);
  ASSERT_TRUE(created);
  ASSERT_TRUE(tessaro::numericSpeakerId(created->id()));
  EXPECT_GT(*tessaro::numericSpeakerId(created->id()), highest);
}

TEST(SpeakerManagerConcurrency, ConcurrentCreationsGetDistinctNumbersFromOne) {
  QuietStandardError quiet;
  SpeakerManager store(0.84f, 0.56f, 1.0f, 2.0f);
  constexpr std::size_t perThread = speaker_fixtures::embeddingSize / threadCount;
  // Sized before the threads start, and each thread appends to its own list, so the lists need no
  // lock.
  std::vector<std::vector<std::string>> ids(threadCount);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < perThread; ++k) {
        // Thread 3 at k = 5 uses axis 3 * 32 + 5 = 101. No axis is used twice, so none of the 256
        // calls may match an existing speaker.
        const auto speaker = store.assignSpeaker(axis(t * perThread + k), 2.0f);
        // A failed creation is recorded as "none", which breaks the set comparison below instead
        // of dereferencing null.
        ids[t].push_back(speaker ? speaker->id() : "none");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  std::set<std::string> expected;
  for (std::size_t n = 1; n <= speaker_fixtures::embeddingSize; ++n) expected.insert(std::to_string(n));
  // 256 calls yielding exactly the ids "1" to "256" means that no number was given twice and none
  // was left out.
  EXPECT_EQ(distinct, expected);
  EXPECT_EQ(store.speakerCount(), static_cast<std::int64_t>(speaker_fixtures::embeddingSize));
}

}  // namespace speaker_manager_concurrency_tests
