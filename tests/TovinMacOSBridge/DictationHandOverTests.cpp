#include <gtest/gtest.h>

#include <numeric>

#include "TovinMacOSBridge/Audio/OfflineASRManager.hpp"
#include "TovinMacOSBridge/DictationHandOver.hpp"
#include "tests/support/OfflineModelFixtures.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace dictation_hand_over_tests {

namespace {

using testing_support::OfflineModelFixtures;
using tovin::DictationHandOver;
using tovin::OfflineASRManager;

constexpr std::size_t kChunk = 1000;
constexpr std::size_t kBound = 4 * kChunk;
constexpr const char* kCutLine = "OfflineASR: The dictation reached the longest one kept (4000 samples)";

// The real offline manager's buffer, bounded at four chunks, and a hand-over with that bound.
class DictationHandOverTest : public testing::Test {
 protected:
  // `chunks` chunks from the recorder, each numbered on from the last one.
  void record(std::size_t chunks) {
    for (std::size_t i = 0; i < chunks; ++i) {
      handOver.appendRecordedChunk(OfflineModelFixtures::chunkBytes(OfflineModelFixtures::numbered(next, kChunk)));
      next += kChunk;
    }
  }

  // The log file, should this test create the bridge's logger, lands in a home of its own.
  testing_support::TemporaryHome home;
  testing_support::SystemLogCapture log;
  std::shared_ptr<OfflineASRManager> manager =
      std::make_shared<OfflineASRManager>(OfflineASRManager::Options{.bufferLimits = {kBound, kBound}});
  DictationHandOver handOver{manager, kBound};
  std::size_t next = 0;
};

// The last chunk the recorder delivers after the stop belongs to the stopped dictation, not to
// the next one; once the recorder confirms it, chunks fill the buffer again.
TEST_F(DictationHandOverTest, ALateChunkJoinsTheStoppedDictationAndLaterOnesTheBuffer) {
  record(2);
  auto dictation = handOver.stop();
  EXPECT_EQ(manager->bufferedSampleCount(), 0u);
  record(1);
  EXPECT_EQ(manager->bufferedSampleCount(), 0u);
  EXPECT_EQ(handOver.finish(dictation), OfflineModelFixtures::numbered(0, 3 * kChunk));
  EXPECT_FALSE(handOver.finish(dictation).has_value());  // the samples go to one caller only
  record(1);
  EXPECT_EQ(manager->takeBufferedSamples(), OfflineModelFixtures::numbered(3 * kChunk, kChunk));
}

struct LateCase {
  const char* name;
  std::size_t liveChunks;
  std::size_t lateChunks;
};

// Test names and failure messages show the case's name.
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateChunksPastTheBound : public DictationHandOverTest, public testing::WithParamInterface<LateCase> {};

// Until the recorder confirms, a next recording's chunks join the stopped dictation too: the
// dictation keeps its first samples up to the live bound, and no storage beyond it.
TEST_P(LateChunksPastTheBound, AreNotKept) {
  record(GetParam().liveChunks);
  auto dictation = handOver.stop();
  record(GetParam().lateChunks);
  const auto samples = handOver.finish(dictation);
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, OfflineModelFixtures::numbered(0, kBound));
  EXPECT_LE(samples->capacity(), kBound);
  EXPECT_EQ(manager->bufferedSampleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(DictationHandOver, LateChunksPastTheBound,
                         testing::Values(LateCase{"CrossingTheBound", 3, 3}, LateCase{"AfterAFullDictation", 5, 2},
                                         LateCase{"NothingLive", 0, 6}),
                         [](const testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// Audio dropped at the bound is said in the log, as for a live dictation: once for the
// stopped dictation's late chunks.
TEST_F(DictationHandOverTest, TheCutOfLateChunksIsLoggedOnce) {
  record(3);
  auto dictation = handOver.stop();
  EXPECT_TRUE(log.messagesContaining(kCutLine).empty());
  record(3);
  EXPECT_EQ(log.messagesContaining(kCutLine).size(), 1u);
  EXPECT_EQ(handOver.finish(dictation)->size(), kBound);
}

}  // namespace

}  // namespace dictation_hand_over_tests
