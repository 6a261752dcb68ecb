/*
 * Collects blocks of samples in one fixed array and cuts them into chunks labelled with stream
 * times. Each write ends in writeContiguousSamples, which aligns and stores the block under the
 * exclusive lock, releases it, and lets deliverChunks feed the bound consumer; with none bound,
 * chunks wait for readChunkIfAvailable. writeIndex_ is the number of valid samples at the front of
 * buffer_ and bufferStartTime_ is the time of its first sample, so dropping old audio must change
 * both. temporaryChunkSize_ is the size the next chunk needs and reaches chunkSize_ once start-up
 * is over.
 */
#include "Tessaro/Shared/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>


namespace tessaro {

namespace {

// Largest magnitude, in samples, that rounds exactly in a double.
constexpr double kMaxExactSamples = 9007199254740992.0;  // 2^53

// seconds × rate rounded to whole samples, halves away from zero; nothing when the product is
// not a finite number within the exact range of a double.
std::optional<std::int64_t> toSamples(double seconds, double rate) {
  const double product = seconds * rate;
  // The range test precedes llround, whose result is unspecified for values it cannot represent.
  if (!std::isfinite(product) || std::fabs(product) > kMaxExactSamples) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(product));
}

}  // namespace

// Checked in this order: the chunk, the hop, the buffer; then what the checks above cannot
// catch (a negative rate with a negative duration).
AudioStream::Sizes AudioStream::validatedSizes(double chunkDuration, double chunkSkip, double sampleRate,
                                               double capacitySeconds) {
  const auto chunk = toSamples(chunkDuration, sampleRate);
  if (!chunk || *chunk < 1) throw AudioStreamError(AudioStreamErrorCase::invalidChunkDuration);
  const auto skip = toSamples(chunkSkip, sampleRate);
  // A hop equal to the chunk is allowed and gives chunks without overlap.
  if (!skip || *skip < 1 || *chunk < *skip) throw AudioStreamError(AudioStreamErrorCase::invalidChunkSkip);
  const auto capacity = toSamples(capacitySeconds, sampleRate);
  if (!capacity) throw std::invalid_argument("the buffer capacity must be a finite number of seconds");
  if (*capacity < *chunk) throw AudioStreamError(AudioStreamErrorCase::bufferTooSmall);
  if (*capacity > kMaxCapacity) {
    throw std::invalid_argument("an audio stream buffer of " + std::to_string(*capacity) + " samples exceeds " +
                                std::to_string(kMaxCapacity));
  }
  if (!(sampleRate > 0) || !std::isfinite(sampleRate)) {
    throw std::invalid_argument("the sample rate must be a finite number of Hz above 0");
  }
  return {*chunk, *skip, *capacity};
}

// The number in the text is the enumerator's position, so reordering AudioStreamErrorCase changes
// the messages.
AudioStreamError::AudioStreamError(AudioStreamErrorCase kind)
    : CaseError(kind, "The operation couldn't be completed. (Tessaro.AudioStreamError error " +
                          std::to_string(static_cast<int>(kind)) + ".)") {}

// validatedSizes runs as an argument of the delegated constructor, so bad sizes throw before the
// format is dereferenced or the buffer allocated. With a 1 s chunk, a 0.5 s hop and 16000 Hz, the
// default capacity is 1.5 s, or 24000 samples.
AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : AudioStream(validatedSizes(chunkDuration, chunkSkip.value_or(chunkDuration), sampleRate,
                                 bufferCapacitySeconds.value_or(chunkSkip.value_or(chunkDuration) + chunkDuration)),
                  chunkDuration, chunkSkip.value_or(chunkDuration), streamStartTime, chunkingStrategy, startupStrategy,
                  sampleRate) {}

AudioStream::AudioStream(Sizes sizes, double chunkDuration, double chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip),
      chunkSize_(sizes.chunk),
      skipSize_(sizes.skip),
      chunkingStrategy_(chunkingStrategy),
      converter_(*platform::audio::AudioFormat::make(platform::audio::SampleType::float32, sampleRate, 1, false), false),
      buffer_(static_cast<std::size_t>(sizes.capacity), 0.0f) {
  if (!std::isfinite(streamStartTime)) throw std::invalid_argument("the stream start time must be a finite number");
  switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      // The overlap counts as already written, and the zero-filled buffer supplies its silence.
      // With a chunk of 16000 and a hop of 4000, writeIndex_ starts at 12000, so 4000 real samples
      // complete the first chunk, which starts 0.75 s before streamStartTime at 16000 Hz.
      writeIndex_ = chunkSize_ - skipSize_;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
      break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
      // With a chunk of 16000 and a hop of 4000, the chunks grow through 4000, 8000, 12000 and
      // 16000 samples.
      temporaryChunkSize_ = skipSize_;
      bufferStartTime_ = streamStartTime;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime;
      break;
  }
}

bool AudioStream::hasNewChunk() const {
  std::shared_lock lock(queue_);
  // The answer can be outdated as soon as the lock is released, which is why readChunkIfAvailable
  // tests again under its own lock.
  return writeIndex_ >= temporaryChunkSize_;
}

std::int64_t AudioStream::writeIndex() const {
  std::shared_lock lock(queue_);
  return writeIndex_;
}

std::int64_t AudioStream::temporaryChunkSize() const {
  std::shared_lock lock(queue_);
  return temporaryChunkSize_;
}

double AudioStream::bufferStartTime() const {
  std::shared_lock lock(queue_);
  return bufferStartTime_;
}

void AudioStream::bind(Consumer consumer) {
  std::unique_lock lock(queue_);
  callback_ = std::move(consumer);
}

void AudioStream::bind(TaskPriority priority, AsyncConsumer consumer) {
  // The explicit template argument selects the template overload; a plain call would pick this
  // function again and recurse.
  bind<std::vector<float>>(priority, std::move(consumer));
}

void AudioStream::unbind() {
  std::unique_lock lock(queue_);
  callback_ = nullptr;
}

void AudioStream::detach(TaskPriority, std::function<void()> job) {
  // The stop token is not passed on, so a job that has started runs to its end. The priority does
  // not affect how it is submitted.
  detachedTasks_.submit([job = std::move(job)](std::stop_token) {
    try {
      job();
    } catch (...) {
      // Nobody awaits a detached consumer: its failure has nowhere to go.
    }
  });
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
  writeContiguousSamples(samples, atTime);
}

void AudioStream::write(const platform::audio::AudioPCMBuffer& buffer, std::optional<double> atTime) {
  // Conversion happens before the lock is taken, so readers and other writers are not held up by
  // resampling.
  const auto samples = converter_.resampleBuffer(buffer);
  writeContiguousSamples(samples, atTime);
}

void AudioStream::write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
  const auto samples = converter_.resampleSampleBuffer(sampleBuffer);
  writeContiguousSamples(samples, atTime);
}

void AudioStream::writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime) {
  const auto count = static_cast<std::int64_t>(samples.size());
  // An empty block returns before atTime is looked at, so it neither fills a gap nor triggers a
  // delivery.
  if (count == 0) return;
  std::optional<std::int64_t> endSample;
  if (atTime) {
    endSample = toSamples(*atTime, sampleRate_);
    if (!endSample) throw std::invalid_argument("the write time must be a finite number of seconds");
  }
  {
    std::unique_lock lock(queue_);
    if (endSample) {
      // The stream sample index at which the buffer would end after this block.
      const std::int64_t end = std::llround(bufferStartTime_ * sampleRate_) + writeIndex_ + count;
      // With the buffer starting at 0 s, 8000 samples stored at 16000 Hz and a block of 1600, end
      // is 9600. An atTime of 1.0 s means sample 16000, so 6400 zeros go in first; 0.5 s means
      // 8000, so the newest 1600 samples are removed and replaced by the block.
      const std::int64_t gap = *endSample - end;
      if (gap > 0) appendZeros(gap, count);
      if (gap < 0) rollbackNewest(-gap);
    }
    append(samples.data(), count);
  }
  // Must stay outside the locked scope: deliverChunks takes the same non-recursive lock, and so
  // may the consumer.
  deliverChunks();
}

AudioStream::Consumer AudioStream::currentConsumer() const {
  std::shared_lock lock(queue_);
  return callback_;
}

void AudioStream::deliverChunks() {
  // Works on a copy, so the function being called stays alive even if it unbinds itself. One write
  // can complete several chunks, hence the loop.
  auto consumer = currentConsumer();
  while (consumer && hasNewChunk()) {
    auto chunk = readChunkIfAvailable();
    // Another thread may have taken the chunk between the two calls.
    if (!chunk) return;
    consumer(chunk->chunk, chunk->chunkStartTime);
    // A consumer may unbind (or rebind) the stream while it runs.
    consumer = currentConsumer();
  }
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
  std::unique_lock lock(queue_);
  if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
  Chunk result;
  if (chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent) {
    const std::int64_t first = writeIndex_ - temporaryChunkSize_;
    result = {std::vector<float>(buffer_.begin() + first, buffer_.begin() + writeIndex_),
              bufferStartTime_ + static_cast<double>(first) / sampleRate_};
    // Leaves just the overlap. With a chunk of 16000, a hop of 4000 and 18000 stored, the chunk is
    // samples 2000 to 17999, then 6000 are dropped and 12000 remain, so the next chunk needs 4000
    // new samples.
    if (temporaryChunkSize_ == chunkSize_) forgetOldest(writeIndex_ - overlapSize());
  } else {
    result = {std::vector<float>(buffer_.begin(), buffer_.begin() + temporaryChunkSize_), bufferStartTime_};
    // Nothing is dropped while chunks are still growing, so those chunks share one start time
    // unless an overflow moves it.
    if (temporaryChunkSize_ == chunkSize_) forgetOldest(skipSize_);
  }
  // Grows only after the drop above has tested the size just delivered; growing first would
  // discard a hop too early. The minimum handles uneven sizes: chunk 10 with hop 4 goes 4, 8, 10.
  if (temporaryChunkSize_ < chunkSize_) temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
  return result;
}

// Where stored audio ends after an overflow: useMostRecent keeps only enough for the next chunk,
// useFixedSkip keeps the buffer full.
std::int64_t AudioStream::appendTarget() const {
  return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity();
}

// beforeAdding is the length of the block that follows the silence. Lowering both limits by it
// reserves room, so the following append does not overflow again.
void AudioStream::appendZeros(std::int64_t count, std::int64_t beforeAdding) {
  const std::int64_t stored =
      prepareToAppendAndReturnNumAdded(count, capacity() - beforeAdding, appendTarget() - beforeAdding);
  std::fill_n(buffer_.begin() + writeIndex_, stored, 0.0f);
  writeIndex_ += stored;
}

void AudioStream::append(const float* samples, std::int64_t count) {
  const std::int64_t stored = prepareToAppendAndReturnNumAdded(count, capacity(), appendTarget());
  // When only part of the block fits, the offset skips its oldest samples.
  if (stored > 0) std::memcpy(buffer_.data() + writeIndex_, samples + (count - stored), stored * sizeof(float));
  writeIndex_ += stored;
}

// Makes room and returns how many of the newest samples the caller must write at writeIndex_,
// which the caller then advances. With capacity and target 24000 and 20000 stored, 6000 new
// samples drop 2000 old ones and are stored whole.
std::int64_t AudioStream::prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cap, std::int64_t target) {
  const std::int64_t newEnd = writeIndex_ + count;
  if (newEnd > cap) {
    // Keep the newest audio so that after storing the buffer ends at `target`.
    forgetOldest(newEnd - target);
    if (target <= 0) {
      // The silence does not fit at all. A negative index records how many leading samples of the
      // coming block must be skipped: for capacity 10 and a block of 12 it is -2, and append then
      // stores the last 10.
      writeIndex_ = target;
      return 0;
    }
  } else if (newEnd <= 0) {
    writeIndex_ = newEnd;
    return 0;
  }
  if (writeIndex_ >= 0) return count;
  // More was forgotten than the buffer held: only the newest part of the block is stored.
  const std::int64_t stored = count + writeIndex_;
  writeIndex_ = 0;
  return stored;
}

void AudioStream::forgetOldest(std::int64_t count) {
  if (count < writeIndex_) {
    // Source and destination can overlap, which memmove permits and memcpy does not.
    std::memmove(buffer_.data(), buffer_.data() + count, static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
  }
  writeIndex_ -= count;  // may go below 0; the caller repairs it
  // Advances by the full count even beyond what was buffered, since skipped samples still take up
  // stream time; 2000 samples at 16000 Hz are 0.125 s.
  bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

void AudioStream::rollbackNewest(std::int64_t count) {
  writeIndex_ -= count;
  if (writeIndex_ < 0) {
    // Rolling back past the front moves the start time earlier. Removing 1600 of 1000 samples
    // leaves -600, so at 16000 Hz the buffer starts 0.0375 s sooner and is empty.
    bufferStartTime_ -= static_cast<double>(-writeIndex_) / sampleRate_;
    writeIndex_ = 0;
  }
}

}  // namespace tessaro
