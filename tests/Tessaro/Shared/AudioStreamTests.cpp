/*
 * Feeds numbered sample ramps into an AudioStream and checks which chunks come out, with which
 * start times, and how much stays buffered. Chunks leave in two ways: a bound consumer is called
 * as writes complete them, or the test pulls them itself while nothing is bound. Handing out a
 * chunk drops one skip of samples, so the overlap stays behind and opens the next chunk. Since a
 * ramp's values are stream positions, a full chunk's first value divided by 16000, plus the
 * stream's start time, gives the chunk time the tests expect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Tessaro/Shared/AudioStream.hpp"
#include "tests/support/AudioFixtures.hpp"

namespace audio_stream_tests {

namespace {

using namespace tessaro;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// The defaulted equality compares start times exactly. That holds here because the expected times,
// such as 4.25 or 11.5, are exact binary fractions; a case with a time like 0.1 would need a
// tolerance instead.
struct Delivered {
  std::size_t size;
  float first;
  double start;
  bool operator==(const Delivered&) const = default;
};

// Lets a failed comparison of two vectors print readable chunks instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Delivered& d) {
  return out << "{" << d.size << " samples from " << d.first << " at " << d.start << "}";
}

// first, first + 1, ...: a chunk's first sample tells which stream sample it starts at.
std::vector<float> ramp(std::size_t count, float first = 0) {
  std::vector<float> samples(count);
  // Adding 1 to a float is exact up to 2^24, far above the 40000 samples of the longest ramp here,
  // so each value is exactly its position.
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

// Binds a consumer that records every chunk it is given.
std::vector<Delivered>& record(AudioStream& stream, std::vector<Delivered>& into) {
  // The consumer keeps a reference to the vector, which therefore has to live as long as chunks
  // can still be delivered. An empty chunk is recorded with 0 because front() on an empty vector
  // is undefined.
  stream.bind([&into](const std::vector<float>& samples, double start) {
    into.push_back({samples.size(), samples.empty() ? 0.0f : samples.front(), start});
  });
  return into;
}

// The second case is wrong in duration, skip and capacity at once and must report the duration,
// which pins the order of the checks. A skip of 0.00001 s is 0.16 samples at 16 kHz, less than one
// whole sample, and 0.9 s of capacity is 14400 samples, too few for a 16000-sample chunk.
TEST(AudioStreamTest, ConstructionChecksSizesInOrder) {
  struct Case {
    double duration;
    std::optional<double> skip;
    std::optional<double> capacity;
    AudioStreamErrorCase kind;
  };
  for (const Case& c : std::vector<Case>{{0.0, std::nullopt, std::nullopt, AudioStreamErrorCase::invalidChunkDuration},
                                          {0.0, 2.0, 0.5, AudioStreamErrorCase::invalidChunkDuration},
                                          {1.0, 1.5, std::nullopt, AudioStreamErrorCase::invalidChunkSkip},
                                          {1.0, 0.00001, std::nullopt, AudioStreamErrorCase::invalidChunkSkip},
                                          {1.0, 0.5, 0.9, AudioStreamErrorCase::bufferTooSmall}}) {
    try {
      AudioStream stream(c.duration, c.skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, c.capacity);
      ADD_FAILURE() << "accepted duration " << c.duration;
    } catch (const AudioStreamError& error) {
      EXPECT_EQ(error.kind(), c.kind) << "duration " << c.duration;
      EXPECT_THAT(error.what(), testing::HasSubstr("AudioStreamError"));
    }
  }
  // An endless capacity and one of 1e6 s, which would be 1.6e10 samples, are both reported as
  // std::invalid_argument.
  EXPECT_THROW(AudioStream(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000,
                           std::numeric_limits<double>::infinity()),
               std::invalid_argument);
  EXPECT_THROW(AudioStream(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 1e6),
               std::invalid_argument);

  // No capacity is given, so the stream picks its own: 24000 samples here, which is the chunk of
  // 16000 plus the skip of 8000. The overlap is chunk minus skip, 16000 - 8000 = 8000 samples or
  // 0.5 s.
  const AudioStream stream(1.0, 0.5, 2.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  EXPECT_EQ(stream.chunkSize(), 16000);
  EXPECT_EQ(stream.skipSize(), 8000);
  EXPECT_EQ(stream.capacity(), 24000);
  EXPECT_EQ(stream.overlapSize(), 8000);
  EXPECT_DOUBLE_EQ(stream.chunkOverlap(), 0.5);
}

TEST(AudioStreamTest, FixedSkipDeliversOverlappingChunksAHopApart) {
  AudioStream stream(1.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  std::vector<Delivered> chunks;
  record(stream, chunks);
  stream.write(ramp(16000));
  EXPECT_EQ(chunks, std::vector<Delivered>({{16000, 0, 10.0}}));
  // One skip of 8000 samples was dropped from the front, so the buffer now begins at 10.0 + 8000 /
  // 16000 = 10.5 s.
  EXPECT_EQ(stream.writeIndex(), 8000);
  EXPECT_DOUBLE_EQ(stream.bufferStartTime(), 10.5);
  // Half a chunk is enough this time: the 8000 new samples join the 8000 kept ones to form samples
  // 8000 to 23999.
  stream.write(ramp(8000, 16000));
  EXPECT_EQ(chunks, std::vector<Delivered>({{16000, 0, 10.0}, {16000, 8000, 10.5}}));
}

TEST(AudioStreamTest, FixedSkipOverflowKeepsTheNewestCapacity) {
  AudioStream stream(1.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  std::vector<Delivered> chunks;
  record(stream, chunks);
  // The capacity is 24000, so of 40000 samples the first 16000 are lost before delivery starts.
  // The buffer then begins at sample 16000, or 10.0 + 1.0 = 11.0 s, and holds two chunks a hop
  // apart, after which 8000 samples remain.
  stream.write(ramp(40000));
  EXPECT_EQ(chunks, std::vector<Delivered>({{16000, 16000, 11.0}, {16000, 24000, 11.5}}));
  EXPECT_EQ(stream.writeIndex(), 8000);
}

TEST(AudioStreamTest, StartupStrategiesShapeTheFirstChunks) {
  struct Case {
    Chunking chunking;
    Startup startup;
    std::vector<Delivered> expected;  // after 4000, 4000, 4000, 4000 and 4000 samples
  };
  // Each write is exactly one hop of 4000 samples, 0.25 s. The silent start puts 0.75 s of zeros
  // in front, hence the first time 5.0 - 0.75 = 4.25. Both ramp-up rows expect the same chunks
  // because a bound consumer takes each one at once, leaving no unread audio for the most-recent
  // strategy to skip.
  const std::vector<Case> cases = {
      // 12000 zeros, then the first 4000 samples; every later chunk a hop of 4000 on.
      {Chunking::useFixedSkip, Startup::startSilent,
       {{16000, 0, 4.25}, {16000, 0, 4.5}, {16000, 0, 4.75}, {16000, 0, 5.0}, {16000, 4000, 5.25}}},
      // Growing prefixes from the stream's start, then full chunks a hop apart.
      {Chunking::useFixedSkip, Startup::rampUpChunkSize,
       {{4000, 0, 5.0}, {8000, 0, 5.0}, {12000, 0, 5.0}, {16000, 0, 5.0}, {16000, 4000, 5.25}}},
      // Growing chunks of the newest audio.
      {Chunking::useMostRecent, Startup::rampUpChunkSize,
       {{4000, 0, 5.0}, {8000, 0, 5.0}, {12000, 0, 5.0}, {16000, 0, 5.0}, {16000, 4000, 5.25}}},
      {Chunking::useFixedSkip, Startup::waitForFullChunk, {{16000, 0, 5.0}, {16000, 4000, 5.25}}},
  };
  for (const auto& c : cases) {
    AudioStream stream(1.0, 0.25, 5.0, c.chunking, c.startup, 16000);
    std::vector<Delivered> chunks;
    record(stream, chunks);
    // Each block's ramp continues where the last one ended, so values stay stream positions across
    // writes.
    for (int block = 0; block < 5; ++block) stream.write(ramp(4000, 4000.0f * block));
    EXPECT_EQ(chunks, c.expected) << "startup " << static_cast<int>(c.startup);
  }
}

// Uses a ramp from 1, so that a real sample can't be mistaken for the padding, as sample 0 of the
// other ramps could be.
TEST(AudioStreamTest, StartSilentChunkHoldsLeadingZeros) {
  AudioStream stream(1.0, 0.25, 5.0, Chunking::useFixedSkip, Startup::startSilent, 16000);
  // One sample short of the 4000-sample hop, so even the padded first chunk has to wait.
  stream.write(ramp(3999, 1));
  EXPECT_FALSE(stream.readChunkIfAvailable());
  // Braces make this a single sample of value 4000, not a vector of 4000 zeros. It completes the
  // hop and continues the ramp.
  stream.write(std::vector<float>{4000});
  const auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 4.25);
  ASSERT_EQ(chunk->chunk.size(), 16000u);
  EXPECT_TRUE(std::all_of(chunk->chunk.begin(), chunk->chunk.begin() + 12000, [](float s) { return s == 0; }));
  EXPECT_EQ(std::vector<float>(chunk->chunk.begin() + 12000, chunk->chunk.end()), ramp(4000, 1));
}

TEST(AudioStreamTest, MostRecentSkipsUnreadAudio) {
  AudioStream stream(1.0, 0.5, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000);
  stream.write(ramp(40000));  // no consumer: only the newest chunk stays
  EXPECT_EQ(stream.writeIndex(), 16000);
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  // Only the last 16000 of 40000 samples were kept, so the chunk opens at sample 24000, which is
  // 24000 / 16000 = 1.5 s.
  EXPECT_EQ(chunk->chunk.front(), 24000.0f);
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 1.5);
  EXPECT_EQ(stream.writeIndex(), 8000);  // the overlap opens the next chunk
  EXPECT_FALSE(stream.readChunkIfAvailable());
}

// The time passed to write is that of the block's end, not its start. So 6400 samples (0.4 s)
// ending at 1.0 s begin at 0.6 s and leave 1600 samples of gap to fill with zeros, while 9600
// samples begin at 0.4 s and replace the last 1600 ones. Each case adds up to exactly one chunk of
// 16000 samples.
TEST(AudioStreamTest, TimedWritesFillGapsAndOverwriteOverlaps) {
  struct Case {
    std::size_t secondBlock;
    std::vector<std::pair<std::size_t, float>> runs;  // (length, value) making up the chunk
  };
  // The first block of ones ends at 0.5 s; the second block of twos ends at 1.0 s.
  for (const Case& c : std::vector<Case>{{6400, {{8000, 1}, {1600, 0}, {6400, 2}}},    // 0.1 s gap
                                         {9600, {{6400, 1}, {9600, 2}}},              // 0.1 s overlap
                                         {8000, {{8000, 1}, {8000, 2}}}}) {           // on time
    AudioStream stream(1.0, 1.0, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 2.0);
    stream.write(std::vector<float>(8000, 1.0f), 0.5);
    stream.write(std::vector<float>(c.secondBlock, 2.0f), 1.0);
    std::vector<float> expected;
    for (const auto& [length, value] : c.runs) expected.insert(expected.end(), length, value);
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk) << c.secondBlock;
    EXPECT_EQ(chunk->chunk, expected) << c.secondBlock;
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);
  }
}

// The second block lasts 1 s and ends at 0.95 s, so it begins at -0.05 s, before the first
// buffered sample. The overlap of 1600 samples is longer than the 800 buffered ones: all of those
// are replaced, and the buffer's start moves from 0 back to -0.05 s.
TEST(AudioStreamTest, AnOverlapReachingPastTheBufferMovesItsStartBack) {
  AudioStream stream(1.0, 1.0, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  stream.write(std::vector<float>(800, 1.0f));      // 0 ... 0.05 s
  stream.write(std::vector<float>(16000, 2.0f), 0.95);  // ends 0.1 s before the buffered end + block
  const auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, -0.05);
  EXPECT_EQ(chunk->chunk, std::vector<float>(16000, 2.0f));
}

TEST(AudioStreamTest, PullingHandsOutChunksOneByOne) {
  AudioStream stream(0.5, 0.25, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  stream.write(ramp(12000));  // exactly the capacity
  std::vector<double> starts;
  while (auto chunk = stream.readChunkIfAvailable()) starts.push_back(chunk->chunkStartTime);
  // Chunks of 8000 samples start at 0 and 4000. Samples 8000 to 11999 stay behind, too few for a
  // third chunk.
  EXPECT_EQ(starts, std::vector<double>({0.0, 0.25}));
  EXPECT_FALSE(stream.hasNewChunk());

  // Completes the chunk that starts at sample 8000, hence the front value 8000 and the time 8000 /
  // 16000 = 0.5 s below.
  stream.write(ramp(4000, 12000));
  const auto front = stream.withChunkIfAvailable<std::deque<float>>(
      [](std::deque<float> chunk, double start) { return std::make_pair(chunk.front(), start); });
  ASSERT_TRUE(front);
  EXPECT_EQ(*front, std::make_pair(8000.0f, 0.5));
  // With no full chunk buffered the result is empty, rather than the body's 1.
  EXPECT_FALSE(stream.withChunkIfAvailable([](std::vector<float>, double) { return 1; }));

  // A failing body still consumes its chunk.
  stream.write(ramp(4000, 16000));
  EXPECT_THROW(stream.withChunkIfAvailable([](std::vector<float>, double) -> int { throw std::runtime_error("body"); }),
               std::runtime_error);
  // Had the chunk been put back, 8000 samples would still be buffered and this would be true.
  EXPECT_FALSE(stream.hasNewChunk());
}

// The buffer keeps 12000 of the 16000 samples, enough for two chunks. The consumer unbinds itself
// during the first call, so the delivery loop has to look at the binding again before handing out
// the second chunk, which must stay available.
TEST(AudioStreamTest, UnbindingInsideTheConsumerStopsDelivery) {
  AudioStream stream(0.5, 0.25, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  int calls = 0;
  stream.bind<std::deque<float>>([&](std::deque<float> chunk, double) {
    EXPECT_EQ(chunk.size(), 8000u);
    ++calls;
    stream.unbind();
  });
  stream.write(ramp(16000));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stream.hasNewChunk());  // the rest stays for the host
}

TEST(AudioStreamTest, AFailingConsumerEndsTheWriteButKeepsItsSamples) {
  AudioStream stream(0.5, 0.25, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  int calls = 0;
  stream.bind([&](const std::vector<float>&, double) {
    ++calls;
    throw std::runtime_error("consumer failed");
  });
  EXPECT_THROW(stream.write(ramp(12000)), std::runtime_error);
  EXPECT_EQ(calls, 1);
  // 12000 samples stored minus one skip of 4000 leaves 8000. The chunk whose consumer threw counts
  // as taken, so the next one read starts at 0.25 s.
  EXPECT_EQ(stream.writeIndex(), 8000);  // the whole block was stored, one chunk taken
  stream.unbind();
  const auto next = stream.readChunkIfAvailable();
  ASSERT_TRUE(next);
  EXPECT_DOUBLE_EQ(next->chunkStartTime, 0.25);
}

TEST(AudioStreamTest, AsynchronousConsumersRunOffTheWritingThread) {
  // The skip equals the duration, so chunks don't overlap, and 2 s of capacity holds all 24000
  // samples: exactly three chunks, with none lost to overflow.
  AudioStream stream(0.5, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 2.0);
  std::mutex mutex;
  std::condition_variable done;
  std::vector<double> starts;
  bool sawOtherThread = true;
  const auto writer = std::this_thread::get_id();
  stream.bind<std::deque<float>>(TaskPriority::utility, [&](std::deque<float> chunk, double start) {
    // Calls may run at the same time, so the mutex guards both the list and the flag. The flag
    // starts true and is only ever and-ed, so one call with the wrong thread or size leaves it
    // false for good.
    std::lock_guard lock(mutex);
    sawOtherThread = sawOtherThread && std::this_thread::get_id() != writer && chunk.size() == 8000;
    starts.push_back(start);
    done.notify_all();
  });
  stream.write(ramp(24000));
  // Waiting releases the lock for the consumers and takes it back before returning, so the checks
  // below read the shared state under the mutex.
  std::unique_lock lock(mutex);
  // Bounded so a broken build fails instead of hanging; nothing here measures speed.
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(20), [&] { return starts.size() == 3; }));
  // Sorted because the test makes no demand on the order in which the calls finish.
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, std::vector<double>({0.0, 0.5, 1.0}));
  EXPECT_TRUE(sawOtherThread);
}

TEST(AudioStreamTest, BuffersAreConvertedToTheStreamRate) {
  AudioStream stream(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  const platform::audio::StreamDescription stereo{48000, platform::audio::SampleType::float32, 2, true};
  stream.write(platform::audio::SampleBuffer::fromInterleavedFloats(stereo, testing_support::sineWave(440, 48000, 4800, 0.5f, 2)));
  // 4800 frames at 48 kHz are 0.1 s, or 1600 samples at 16 kHz; the tolerance allows the resampler
  // one sample more or less.
  EXPECT_NEAR(static_cast<double>(stream.writeIndex()), 1600.0, 1.0);

  // This buffer has no stream description, so it can't be converted. The failure must come before
  // the stream stores anything, which the unchanged write index shows.
  const platform::audio::SampleBuffer broken(std::nullopt, 10, std::vector<std::byte>(40));
  const auto before = stream.writeIndex();
  EXPECT_THROW(stream.write(broken), AudioConverterError);
  EXPECT_EQ(stream.writeIndex(), before);

  // 400 more samples reach the 1600-sample chunk even if the resampler gave only 1599. They also
  // show that a deque is accepted like a vector.
  std::deque<float> queued(400, 0.5f);
  stream.write(queued);
  EXPECT_TRUE(stream.hasNewChunk());
}

}  // namespace

}  // namespace audio_stream_tests
