#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Runtime/Error.hpp"

namespace platform::audio {

enum class AudioFileErrorCase { openFailed, unsupportedFormat, readFailed, invalidBuffer };

// Failures of opening or reading an audio file; what() names the file and the reason.
class AudioFileError : public CaseError<AudioFileErrorCase> {
 public:
  using CaseError::CaseError;
};

// An audio file opened for reading (any container and encoding libsndfile reads: WAV, AIFF,
// FLAC, Ogg, CAF, ...). Frames are delivered in the processing format: 32-bit float,
// non-interleaved, at the file's own rate and channel count; integer encodings are scaled to
// [-1, 1). One reader at a time.
class AudioFile {
 public:
  // Throws AudioFileError(openFailed) when the file is missing or not audio, and
  // AudioFileError(unsupportedFormat) when its rate or channel count cannot be represented.
  explicit AudioFile(const std::filesystem::path& file);
  ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The encoding on disk, as close as a PCM format can say it (compressed encodings report
  // float32).
  const AudioFormat& fileFormat() const { return fileFormat_; }
  const AudioFormat& processingFormat() const { return processingFormat_; }
  // Frames in the file, and the frame the next read starts at.
  std::int64_t length() const { return length_; }
  std::int64_t framePosition() const { return position_; }

  // Reads up to `frames` frames from framePosition() into the buffer, from its frame 0, and
  // sets its frame length to the number read (0 at the end of the file). The buffer must be in
  // the processing format with room for `frames` (else invalidBuffer). A decoding failure
  // throws readFailed.
  void read(AudioPCMBuffer& buffer, std::uint32_t frames);
  // The same for the buffer's whole capacity.
  void read(AudioPCMBuffer& buffer) { read(buffer, buffer.frameCapacity()); }
  // Reads like read(), but into a 32-bit float buffer at the file's rate with any channel
  // count, laid out interleaved (or mono), mapping the file's channels onto the buffer's as
  // mixToInterleavedFloat does and with the same results as read() followed by it; decoding
  // and mixing go in one pass. A buffer of another rate, type or layout throws invalidBuffer.
  void readMixed(AudioPCMBuffer& buffer, std::uint32_t frames);

 private:
  struct Handle;
  static std::unique_ptr<Handle> open(const std::filesystem::path& file);
  [[noreturn]] void refuseBuffer(const AudioPCMBuffer& buffer, std::uint32_t frames) const;
  // Decodes up to `frames` frames from framePosition() block by block, handing each block's
  // interleaved samples (16-bit or float, as decoded) to `deliver` with the buffer frame it
  // belongs at, and sets the buffer's frame length to the total.
  template <typename Deliver>
  void readBlocks(AudioPCMBuffer& buffer, std::uint32_t frames, const Deliver& deliver);

  std::filesystem::path path_;
  std::unique_ptr<Handle> handle_;
  AudioFormat fileFormat_;
  AudioFormat processingFormat_;
  std::int64_t length_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace platform::audio
