#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Audio/SampleBuffer.hpp"
#include "Platform/Runtime/Error.hpp"
#include "Platform/Runtime/JobGroup.hpp"
#include "Platform/Runtime/ThreadPool.hpp"
#include "Tessaro/Shared/AudioConverter.hpp"

namespace tessaro {

// Which audio a chunk holds: consecutive chunks a fixed hop apart (overflow drops the oldest
// audio), or always the newest audio (older unread audio is skipped).
enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };

// How the first chunks are formed: behind leading silence, growing one hop at a time, or only
// once a full chunk has arrived.
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

enum class AudioStreamErrorCase { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

// Construction failures. The cases carry no text of their own: what() is the generic
// "The operation couldn't be completed. (Tessaro.AudioStreamError error <case number>.)".
class AudioStreamError : public platform::CaseError<AudioStreamErrorCase> {
 public:
  explicit AudioStreamError(AudioStreamErrorCase kind);
};

// Priority of the task that runs an asynchronous consumer (recorded; every task runs on the
// shared worker pool, as a job of its stream).
enum class TaskPriority { high, userInitiated, medium, low, utility, background };

// Turns audio written in blocks of any size into fixed-length, possibly overlapping chunks of
// mono float samples at the stream's rate, each labelled with its start time on the stream's
// clock. Chunks are pushed to a bound consumer as writes complete them, or pulled by the host.
//
// Threads: all state sits behind one reader-writer lock; reads share it, every change (bind,
// unbind, storing a block, taking a chunk) holds it alone. Consumers are called on the writing
// thread with the lock released, so a consumer may call the stream (for example to unbind).
// Writes from several threads are each stored whole; their deliveries may interleave.
class AudioStream {
 public:
  using Consumer = std::function<void(const std::vector<float>& samples, double startTime)>;
  using AsyncConsumer = std::function<void(std::vector<float> samples, double startTime)>;

  struct Chunk {
    std::vector<float> chunk;
    double chunkStartTime;
  };

  // Sizes are seconds × sampleRate rounded to whole samples (halves away from zero).
  // chunkSkip absent: equal to chunkDuration (no overlap). bufferCapacitySeconds absent:
  // chunkSkip + chunkDuration. Throws AudioStreamError, checked in this order:
  // invalidChunkDuration when a chunk is under one sample, invalidChunkSkip when the hop is under
  // one sample or longer than a chunk, bufferTooSmall when the buffer cannot hold a chunk. A
  // capacity or start time that is not a finite number, a buffer beyond kMaxCapacity samples, or
  // a rate that is not above 0 throw std::invalid_argument.
  explicit AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
                       double streamStartTime = 0,
                       AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                       AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk,
                       double sampleRate = 16000, std::optional<double> bufferCapacitySeconds = std::nullopt);
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // Largest buffer a stream allocates: 2^28 samples (1 GiB; over four hours at 16 kHz).
  static constexpr std::int64_t kMaxCapacity = std::int64_t{1} << 28;

  double sampleRate() const { return sampleRate_; }
  double chunkDuration() const { return chunkDuration_; }
  double chunkSkip() const { return chunkSkip_; }
  std::int64_t chunkSize() const { return chunkSize_; }
  std::int64_t skipSize() const { return skipSize_; }
  std::int64_t capacity() const { return static_cast<std::int64_t>(buffer_.size()); }
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
  std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }

  bool hasNewChunk() const;
  std::int64_t writeIndex() const;
  std::int64_t temporaryChunkSize() const;
  double bufferStartTime() const;

  // Binding replaces any consumer bound before. A consumer that throws ends the write that
  // delivered the chunk; the exception reaches that write's caller.
  void bind(Consumer consumer);
  // The same with the chunk handed over as another growable collection of floats.
  template <typename Collection, typename F>
    requires std::invocable<F&, Collection, double>
  void bind(F consumer);
  // Runs the consumer for every chunk on a detached task; the writer does not wait, and such
  // consumers may run concurrently and in any order. Their failures are dropped.
  void bind(TaskPriority priority, AsyncConsumer consumer);
  template <typename Collection, typename F>
    requires std::invocable<F&, Collection, double>
  void bind(TaskPriority priority, F consumer);
  void unbind();

  // Writes a block; `atTime` is the stream time (seconds) at which the block ends: a gap before
  // it is filled with silence, an overlap overwrites the newest buffered audio. PCM and sample
  // buffers are converted first (conversion failures are AudioConverterError, nothing stored).
  void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
  template <std::ranges::input_range R>
    requires(!std::ranges::contiguous_range<R> && std::convertible_to<std::ranges::range_value_t<R>, float>)
  void write(const R& samples, std::optional<double> atTime = std::nullopt) {
    const std::vector<float> copied(std::ranges::begin(samples), std::ranges::end(samples));
    write(std::span<const float>(copied), atTime);
  }
  void write(const platform::audio::AudioPCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
  void write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

  // The next chunk, or nothing when none is ready.
  std::optional<Chunk> readChunkIfAvailable();
  // Takes the next chunk, if one is ready, and returns the body's result for it as the chosen
  // collection; nothing without calling the body otherwise (for a body returning nothing: whether
  // a chunk was taken). The chunk is consumed even when the body throws.
  template <typename Collection = std::vector<float>, typename Body>
  auto withChunkIfAvailable(Body&& body);

 private:
  struct Sizes {
    std::int64_t chunk;
    std::int64_t skip;
    std::int64_t capacity;
  };
  static Sizes validatedSizes(double chunkDuration, double chunkSkip, double sampleRate, double capacitySeconds);
  AudioStream(Sizes sizes, double chunkDuration, double chunkSkip, double streamStartTime,
              AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
              double sampleRate);

  // Starts `job` on the shared worker pool without waiting for it; an exception it throws is
  // dropped, as nobody waits for the task. The job is the stream's own: destroying the stream
  // drops the ones not started and waits for those running.
  void detach(TaskPriority priority, std::function<void()> job);
  void writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime);
  void deliverChunks();
  Consumer currentConsumer() const;
  // The steps below run with the lock held exclusively.
  void appendZeros(std::int64_t count, std::int64_t beforeAdding);
  void append(const float* samples, std::int64_t count);
  std::int64_t prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cap, std::int64_t target);
  void forgetOldest(std::int64_t count);
  void rollbackNewest(std::int64_t count);
  std::int64_t appendTarget() const;

  const double sampleRate_;
  const double chunkDuration_;
  const double chunkSkip_;
  const std::int64_t chunkSize_;
  const std::int64_t skipSize_;
  const AudioStreamChunkingStrategy chunkingStrategy_;
  const AudioConverter converter_;

  mutable std::shared_mutex queue_;  // guards everything below
  std::int64_t writeIndex_ = 0;
  Consumer callback_;
  std::int64_t temporaryChunkSize_ = 0;
  double bufferStartTime_ = 0;
  std::vector<float> buffer_;  // allocated once at full capacity

  // Last: the detached consumer calls end before the rest of the stream goes.
  platform::JobGroup detachedTasks_{platform::ThreadPool::shared()};
};

template <typename Collection, typename F>
  requires std::invocable<F&, Collection, double>
void AudioStream::bind(F consumer) {
  bind(Consumer([consumer = std::move(consumer)](const std::vector<float>& samples, double startTime) mutable {
    consumer(Collection(samples.begin(), samples.end()), startTime);
  }));
}

template <typename Collection, typename F>
  requires std::invocable<F&, Collection, double>
void AudioStream::bind(TaskPriority priority, F consumer) {
  auto shared = std::make_shared<F>(std::move(consumer));
  // The collection is built on the writer's thread; only the call runs on the detached task.
  bind(Consumer([this, priority, shared](const std::vector<float>& samples, double startTime) {
    detach(priority, [shared, built = Collection(samples.begin(), samples.end()), startTime]() mutable {
      (*shared)(std::move(built), startTime);
    });
  }));
}

template <typename Collection, typename Body>
auto AudioStream::withChunkIfAvailable(Body&& body) {
  using Result = std::invoke_result_t<Body, Collection, double>;
  auto chunk = readChunkIfAvailable();
  if constexpr (std::is_void_v<Result>) {
    if (!chunk) return false;
    std::forward<Body>(body)(Collection(chunk->chunk.begin(), chunk->chunk.end()), chunk->chunkStartTime);
    return true;
  } else {
    if (!chunk) return std::optional<Result>();
    return std::optional<Result>(
        std::forward<Body>(body)(Collection(chunk->chunk.begin(), chunk->chunk.end()), chunk->chunkStartTime));
  }
}

}  // namespace tessaro
