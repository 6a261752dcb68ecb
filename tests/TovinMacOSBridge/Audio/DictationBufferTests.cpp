#include <gtest/gtest.h>

#include <initializer_list>
#include <numeric>

#include "TovinMacOSBridge/Audio/DictationBuffer.hpp"
#include "tests/support/OfflineModelFixtures.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace dictation_buffer_tests {

namespace {

using testing_support::OfflineModelFixtures;
using tovin::DictationBuffer;

constexpr std::size_t kChunk = 1600;  // 100 ms
constexpr const char* kOverflowLine = "OfflineASR: The dictation reached the longest one kept (4000 samples)";

class DictationBufferTest : public testing::Test {
 protected:
  // Appends `chunks` chunks of kChunk samples, each numbered on from the last one appended.
  void append(std::size_t chunks) {
    for (std::size_t i = 0; i < chunks; ++i) {
      buffer.append(OfflineModelFixtures::chunkBytes(OfflineModelFixtures::numbered(next, kChunk)));
      next += kChunk;
    }
  }

  // The log file, should this test create the bridge's logger, lands in a home of its own.
  testing_support::TemporaryHome home;
  testing_support::SystemLogCapture log;
  // 250 ms at most; up to 125 ms of storage is kept between dictations.
  DictationBuffer buffer{DictationBuffer::Limits{4000, 2000}};
  // The number of the next sample appended.
  std::size_t next = 0;
};

// The main application may send any amount of audio: a dictation is cut at the bound (the
// chunk that crosses it in part), which is said once per dictation; the next dictation holds
// its own samples only.
TEST_F(DictationBufferTest, ADictationIsCutAtTheBoundAndTheCutIsLoggedOncePerDictation) {
  append(5);
  EXPECT_EQ(buffer.size(), 4000u);
  EXPECT_LE(buffer.capacity(), 4000u);  // growth stops at the bound
  EXPECT_EQ(log.messagesContaining(kOverflowLine).size(), 1u);
  EXPECT_EQ(buffer.take(), OfflineModelFixtures::numbered(0, 4000));

  append(3);  // samples 8000 to 12799, cut at 11999
  EXPECT_EQ(buffer.size(), 4000u);
  buffer.clear();
  append(1);
  EXPECT_EQ(buffer.take(), OfflineModelFixtures::numbered(12800, kChunk));
  EXPECT_EQ(log.messagesContaining(kOverflowLine).size(), 2u);
}

// Chunks of any size: whole samples are kept in order, a trailing partial sample is not.
TEST_F(DictationBufferTest, ChunksOfAnySizeKeepTheirWholeSamplesInOrder) {
  for (const std::size_t samples : std::initializer_list<std::size_t>{1, 0, 3, 2}) {
    auto bytes = OfflineModelFixtures::chunkBytes(OfflineModelFixtures::numbered(next, samples));
    bytes.insert(bytes.end(), {0x7f, 0x7f, 0x7f});  // three bytes of a sample that never comes
    buffer.append(bytes);
    next += samples;
  }
  EXPECT_EQ(buffer.take(), OfflineModelFixtures::numbered(0, 6));
}

struct StorageCase {
  const char* name;
  std::size_t chunks;
  bool byTake;  // else by clear()
  std::size_t capacityAfter;
};

// Test names and failure messages show the case's name.
void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.name; }

class DictationStorage : public DictationBufferTest, public testing::WithParamInterface<StorageCase> {};

// An ordinary dictation's storage serves the next one; a long one's is given back. Either
// way the next dictation starts empty and holds only its own samples.
TEST_P(DictationStorage, IsKeptForTheNextDictationUnlessItWasLong) {
  append(GetParam().chunks);
  if (GetParam().byTake) {
    EXPECT_EQ(buffer.take(), OfflineModelFixtures::numbered(0, std::min<std::size_t>(GetParam().chunks * kChunk, 4000)));
  } else {
    buffer.clear();
  }
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), GetParam().capacityAfter);
  const std::size_t first = next;
  append(1);
  EXPECT_EQ(buffer.take(), OfflineModelFixtures::numbered(first, kChunk));
}

INSTANTIATE_TEST_SUITE_P(DictationBuffer, DictationStorage,
                         testing::Values(StorageCase{"ShortTaken", 1, true, kChunk},
                                         StorageCase{"ShortCleared", 1, false, kChunk},
                                         StorageCase{"LongTaken", 3, true, 0},
                                         StorageCase{"LongCleared", 3, false, 0}),
                         [](const testing::TestParamInfo<StorageCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace dictation_buffer_tests
