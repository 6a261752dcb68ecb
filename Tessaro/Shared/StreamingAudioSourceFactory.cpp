#include "Tessaro/Shared/StreamingAudioSourceFactory.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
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

// Frames decoded per block; with the output block this bounds the memory of a conversion
// whatever the recording's length.
constexpr std::uint32_t kBlockFrames = 16384;
constexpr std::uint32_t kMinOutputFrames = 1024;
// Frames the output block holds at least (64 KiB of mono float): every write to the raw file
// costs the file system a fixed amount besides the bytes, so the converted audio goes out in
// runs larger than one decoded block gives. Not much larger: the page cache takes big writes in
// big folios, which cost more to fill than the saved calls when memory is short.
constexpr std::uint32_t kWriteFrames = 16384;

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
    // The file's channels are mixed to the target's while decoding; the converter resamples.
    const auto mixedFormat =
        AudioFormat::make(SampleType::float32, inputFormat.sampleRate(), outputFormat->channelCount(), true);
    auto converter = FormatConverter::make(*mixedFormat, *outputFormat);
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
  // The file is decoded straight into the converter's input layout (mono for a mono target), so
  // each block is decoded and down-mixed in one pass and the converter only resamples it.
  auto input = AudioPCMBuffer::make(converter.inputFormat(), kBlockFrames);
  if (!input) throw StreamingAudioError::processingFailed(failedToAllocateBuffer("input", kBlockFrames));
  const AudioFormat& outputFormat = converter.outputFormat();
  const double estimate = std::ceil(outputFormat.sampleRate() * kBlockFrames / converter.inputFormat().sampleRate());
  std::optional<AudioPCMBuffer> output;
  if (estimate <= std::numeric_limits<std::uint32_t>::max()) {
    const auto capacity = std::max({kMinOutputFrames, kWriteFrames, static_cast<std::uint32_t>(estimate)});
    output = AudioPCMBuffer::make(outputFormat, capacity);
  }
  if (!output) {
    throw StreamingAudioError::processingFailed(
        failedToAllocateBuffer("output", static_cast<std::uint64_t>(std::min(estimate, 1.8e19))));
  }

  // Guarded because a platform converter may call its provider on another thread.
  std::mutex providerLock;
  bool finished = false;
  std::exception_ptr readError;
  const FormatConverter::InputProvider provider = [&](std::uint32_t, ConverterInputStatus& status) -> const AudioPCMBuffer* {
    std::lock_guard lock(providerLock);
    if (!finished) {
      input->setFrameLength(0);
      const std::int64_t remaining = audioFile.length() - audioFile.framePosition();
      const auto frames = static_cast<std::uint32_t>(std::clamp<std::int64_t>(remaining, 0, kBlockFrames));
      try {
        if (frames > 0) audioFile.readMixed(*input, frames);
      } catch (...) {
        readError = std::current_exception();
        input->setFrameLength(0);
      }
      if (input->frameLength() > 0) {
        status = ConverterInputStatus::haveData;
        return &*input;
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
