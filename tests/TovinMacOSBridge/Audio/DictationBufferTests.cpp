#include <gtest/gtest.h>

#include "TovinMacOSBridge/Audio/DictationBuffer.hpp"
#include "tests/support/SystemLogCapture.hpp"

namespace dictation_buffer_tests {

namespace {

using tovin::DictationBuffer;

constexpr std::size_t kChunk = 1600;  // 100 ms
constexpr const char* kOverflowLine = "OfflineASR: The dictation reached the longest one kept (4000 samples)";

std::vector<std::uint8_t> chunkOf(std::size_t samples) { return std::vector<std::uint8_t>(samples * sizeof(float), 0); }

class DictationBufferTest : public testing::Test {
 protected:
  void append(std::size_t chunks) {
    for (std::size_t i = 0; i < chunks; ++i) buffer.append(chunkOf(kChunk));
  }

  testing_support::SystemLogCapture log;
  // 250 ms at most; up to 125 ms of storage is kept between dictations.
  DictationBuffer buffer{DictationBuffer::Limits{4000, 2000}};
};

// The main application may send any amount of audio: a dictation is cut at the bound, which
// is said once per dictation.
TEST_F(DictationBufferTest, ADictationIsCutAtTheBoundAndTheCutIsLoggedOncePerDictation) {
  append(5);
  EXPECT_EQ(buffer.size(), 4000u);
  EXPECT_LE(buffer.capacity(), 4000u);  // growth stops at the bound
  EXPECT_EQ(log.messagesContaining(kOverflowLine).size(), 1u);
  EXPECT_EQ(buffer.take().size(), 4000u);

  append(3);
  EXPECT_EQ(buffer.size(), 4000u);
  buffer.clear();
  append(1);
  EXPECT_EQ(buffer.size(), kChunk);
  EXPECT_EQ(log.messagesContaining(kOverflowLine).size(), 2u);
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

// An ordinary dictation's storage serves the next one; a long one's is given back.
TEST_P(DictationStorage, IsKeptForTheNextDictationUnlessItWasLong) {
  append(GetParam().chunks);
  if (GetParam().byTake) {
    EXPECT_EQ(buffer.take().size(), std::min<std::size_t>(GetParam().chunks * kChunk, 4000));
  } else {
    buffer.clear();
  }
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), GetParam().capacityAfter);
}

INSTANTIATE_TEST_SUITE_P(DictationBuffer, DictationStorage,
                         testing::Values(StorageCase{"ShortTaken", 1, true, kChunk},
                                         StorageCase{"ShortCleared", 1, false, kChunk},
                                         StorageCase{"LongTaken", 3, true, 0},
                                         StorageCase{"LongCleared", 3, false, 0}),
                         [](const testing::TestParamInfo<StorageCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace dictation_buffer_tests
