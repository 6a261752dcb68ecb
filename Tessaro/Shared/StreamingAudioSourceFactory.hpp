#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Platform/Runtime/Error.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/DiskBackedAudioSampleSource.hpp"

namespace platform {
class WritableFile;
namespace audio {
class AudioFile;
class FormatConverter;
}  // namespace audio
}  // namespace platform

namespace tessaro {

enum class StreamingAudioErrorCase { processingFailed };

// "Processing failed: " + message.
class StreamingAudioError : public platform::CaseError<StreamingAudioErrorCase> {
 public:
  static StreamingAudioError processingFailed(std::string message);
  const std::string& message() const { return message_; }

 private:
  explicit StreamingAudioError(std::string message);
  std::string message_;
};

// Builds disk-backed sample sources from audio files.
struct StreamingAudioSourceFactory {
  struct Result {
    DiskBackedAudioSampleSource source;
    double loadDuration;  // seconds of wall-clock time the call took
  };

  // Decodes `file` (any format the audio file reader opens) 16384 frames at a time, resamples
  // to mono float at `targetSampleRate` Hz and appends each converted block to a fresh raw file
  // "tessaro-streaming-<UUID>.raw" in the temporary folder, then maps it. Memory use does not
  // grow with the recording's length. On success the caller owns the file and deletes it with
  // the source's cleanup(); on failure the file is already gone. Failures: StreamingAudioError.
  // Synchronous, on the caller's thread; shares nothing with other calls.
  Result makeDiskBackedSource(const std::filesystem::path& file, int targetSampleRate) const;

  AppLogger logger{"StreamingAudioSourceFactory"};

 private:
  static std::filesystem::path makeTemporaryURL();
  std::int64_t streamConvert(platform::audio::AudioFile& audioFile, platform::audio::FormatConverter& converter,
                             platform::WritableFile& handle) const;
  static std::string failedToAllocateBuffer(const char* kind, std::uint64_t requestedFrames);
};

}  // namespace tessaro
