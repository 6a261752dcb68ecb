#include "Tessaro/Shared/StreamingAudioSourceFactory.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Audio/FormatConverter.hpp"
#include "Platform/Runtime/Folders.hpp"
#include "Platform/Runtime/MappedFile.hpp"
#include "Platform/Runtime/RandomUUID.hpp"
#include "Platform/Runtime/SerialQueue.hpp"
#include "Platform/Runtime/WritableFile.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {

using platform::audio::AudioFile;
using platform::audio::AudioFormat;
using platform::audio::AudioPCMBuffer;
using platform::audio::ConverterInputStatus;
using platform::audio::ConverterOutputStatus;
using platform::audio::FormatConverter;
using platform::audio::SampleType;

namespace {

// Frames decoded per block; with the matching output block this bounds the memory of a
// conversion whatever the recording's length.
constexpr std::uint32_t kBlockFrames = 16384;
constexpr std::uint32_t kMinOutputFrames = 1024;

std::string describeFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// Removes the temporary file when the build fails on any path after its name was chosen;
// released once the file belongs to the returned source.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::filesystem::path file) : file_(std::move(file)) {}
  ~TemporaryFileGuard() {
    if (armed_) {
      std::error_code ignored;
      std::filesystem::remove(file_, ignored);
    }
  }
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  void release() { armed_ = false; }

 private:
  std::filesystem::path file_;
  bool armed_ = true;
};

// Decodes the file block by block, each block (up to 16384 frames) read on a helper thread while
// the caller converts the one before, into two buffers used in turn. A block handed out stays
// untouched until the next call, which is when the converter is done with it.
class BlockReader {
 public:
  BlockReader(AudioFile& file, AudioPCMBuffer& first, AudioPCMBuffer& second)
      : file_(file), buffers_{&first, &second}, queue_("Tessaro.StreamingAudioSourceFactory.read") {
    schedule(0);
  }
  // Waits for pending reads, so no read outlives the file or the buffers.
  ~BlockReader() = default;

  // The next block; frame length 0 once the file is exhausted. Rethrows a read failure.
  const AudioPCMBuffer& next() {
    AudioPCMBuffer& ready = *buffers_[next_];
    std::future<void> read = std::move(pending_);
    read.get();
    if (ready.frameLength() > 0) {
      next_ = 1 - next_;
      schedule(next_);  // the other buffer was handed out last time and is free again
    }
    return ready;
  }

 private:
  void schedule(int index) {
    auto done = std::make_shared<std::promise<void>>();
    pending_ = done->get_future();
    queue_.async([this, index, done] {
      try {
        AudioPCMBuffer& buffer = *buffers_[index];
        buffer.setFrameLength(0);
        const std::int64_t remaining = file_.length() - file_.framePosition();
        const auto frames = static_cast<std::uint32_t>(std::clamp<std::int64_t>(remaining, 0, kBlockFrames));
        if (frames > 0) file_.read(buffer, frames);
        done->set_value();
      } catch (...) {
        buffers_[index]->setFrameLength(0);
        done->set_exception(std::current_exception());
      }
    });
  }

  AudioFile& file_;
  AudioPCMBuffer* buffers_[2];
  int next_ = 0;
  std::future<void> pending_;
  platform::SerialQueue queue_;  // last: destroyed first, finishing the pending read
};

}  // namespace

StreamingAudioError::StreamingAudioError(std::string message)
    : CaseError(StreamingAudioErrorCase::processingFailed, "Processing failed: " + message), message_(std::move(message)) {}

StreamingAudioError StreamingAudioError::processingFailed(std::string message) {
  return StreamingAudioError(std::move(message));
}

StreamingAudioSourceFactory::Result StreamingAudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& file,
                                                                                      int targetSampleRate) const {
  const auto start = std::chrono::steady_clock::now();
  try {
    AudioFile audioFile(file);
    const auto outputFormat = AudioFormat::make(SampleType::float32, targetSampleRate, 1, false);
    if (!outputFormat) {
      throw StreamingAudioError::processingFailed("Invalid target sample rate " + std::to_string(targetSampleRate) +
                                                  " Hz");
    }

    const auto url = makeTemporaryURL();
    TemporaryFileGuard guard(url);
    if (!platform::createEmptyFile(url)) {
      throw StreamingAudioError::processingFailed("Failed to create temporary audio buffer at " + url.string());
    }
    // Closed on every way out by its destructor, which ignores a failure to close.
    platform::WritableFile handle(url);

    const AudioFormat& inputFormat = audioFile.processingFormat();
    auto converter = FormatConverter::make(inputFormat, *outputFormat);
    if (!converter) {
      throw StreamingAudioError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                  "; failed to create converter");
    }
    logger.debug("Streaming conversion " + describeDouble(inputFormat.sampleRate()) + "Hz×" +
                 std::to_string(inputFormat.channelCount()) + "ch → " + describeDouble(outputFormat->sampleRate()) +
                 "Hz×" + std::to_string(outputFormat->channelCount()) + "ch");

    std::int64_t written = 0;
    try {
      written = streamConvert(audioFile, *converter, handle);
    } catch (const std::exception& error) {
      logger.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
      throw;
    }
    handle.synchronize();
    handle.close();

    const auto size = std::filesystem::file_size(url);
    logger.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
    logger.debug("Streaming audio total samples=" + std::to_string(written));

    DiskBackedAudioSampleSource source(platform::MappedFile::map(url), url);
    if (written != source.sampleCount()) {
      logger.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                     ", tracked=" + std::to_string(written) + "); continuing");
    }
    guard.release();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return {std::move(source), elapsed.count()};
  } catch (const StreamingAudioError&) {
    throw;
  } catch (...) {
    const std::string message = "Streaming audio source creation failed: " + describeFailure(std::current_exception());
    logger.error(message);
    throw StreamingAudioError::processingFailed(message);
  }
}

std::filesystem::path StreamingAudioSourceFactory::makeTemporaryURL() {
  return platform::folders::temporary() / ("tessaro-streaming-" + platform::randomUUIDString() + ".raw");
}

std::int64_t StreamingAudioSourceFactory::streamConvert(AudioFile& audioFile, FormatConverter& converter,
                                                        platform::WritableFile& handle) const {
  auto first = AudioPCMBuffer::make(audioFile.processingFormat(), kBlockFrames);
  auto second = AudioPCMBuffer::make(audioFile.processingFormat(), kBlockFrames);
  if (!first || !second) throw StreamingAudioError::processingFailed(failedToAllocateBuffer("input", kBlockFrames));
  const AudioFormat& outputFormat = converter.outputFormat();
  const double estimate =
      std::ceil(outputFormat.sampleRate() * kBlockFrames / audioFile.processingFormat().sampleRate());
  std::optional<AudioPCMBuffer> output;
  if (estimate <= std::numeric_limits<std::uint32_t>::max()) {
    output = AudioPCMBuffer::make(outputFormat, std::max(kMinOutputFrames, static_cast<std::uint32_t>(estimate)));
  }
  if (!output) {
    throw StreamingAudioError::processingFailed(
        failedToAllocateBuffer("output", static_cast<std::uint64_t>(std::min(estimate, 1.8e19))));
  }
  // Declared after the buffers it fills, so that on every way out it finishes a pending read
  // before they go.
  BlockReader reader(audioFile, *first, *second);

  // Guarded because a platform converter may call its provider on another thread.
  std::mutex providerLock;
  bool finished = false;
  std::exception_ptr readError;
  const FormatConverter::InputProvider provider = [&](std::uint32_t, ConverterInputStatus& status) -> const AudioPCMBuffer* {
    std::lock_guard lock(providerLock);
    if (!finished) {
      const AudioPCMBuffer* block = nullptr;
      try {
        block = &reader.next();
      } catch (...) {
        readError = std::current_exception();
      }
      if (block != nullptr && block->frameLength() > 0) {
        status = ConverterInputStatus::haveData;
        return block;
      }
      finished = true;
    }
    status = ConverterInputStatus::endOfStream;
    return nullptr;
  };

  std::int64_t total = 0;
  for (;;) {
    std::exception_ptr conversionError;
    const auto status = converter.convert(*output, conversionError, provider);
    if (conversionError) {
      throw StreamingAudioError::processingFailed("Audio conversion failed: " + describeFailure(conversionError));
    }
    {
      std::lock_guard lock(providerLock);
      if (readError) throw StreamingAudioError::processingFailed("Failed while reading audio: " + describeFailure(readError));
    }
    if (status == ConverterOutputStatus::error) {
      throw StreamingAudioError::processingFailed("Audio conversion failed: the converter reported an error");
    }
    if (const std::uint32_t frames = output->frameLength(); frames > 0) {
      const float* samples = output->floatChannelData(0);
      if (samples == nullptr) throw StreamingAudioError::processingFailed("Missing channel data during conversion");
      handle.write(samples, std::size_t{frames} * sizeof(float));
      total += frames;
    }
    if (status == ConverterOutputStatus::endOfStream) return total;
  }
}

std::string StreamingAudioSourceFactory::failedToAllocateBuffer(const char* kind, std::uint64_t requestedFrames) {
  return std::string("Failed to allocate ") + kind + " buffer (" + std::to_string(requestedFrames) + " frames)";
}

}  // namespace tessaro
