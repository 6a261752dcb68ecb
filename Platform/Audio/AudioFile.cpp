#include "Platform/Audio/AudioFile.hpp"

#include <sndfile.h>

#include <algorithm>
#include <vector>

#include "Platform/Audio/ChannelMixing.hpp"

namespace platform::audio {

namespace {

// Frames decoded per library call when the file has several channels (they arrive
// interleaved and are split into planes through a scratch block of this many frames).
constexpr std::uint32_t kBlockFrames = 4096;

[[noreturn]] void fail(AudioFileErrorCase kind, const std::filesystem::path& file, const std::string& reason) {
  const char* verb = kind == AudioFileErrorCase::readFailed ? "Cannot read audio file \"" : "Cannot open audio file \"";
  throw AudioFileError(kind, verb + file.string() + "\": " + reason);
}

SampleType encodingOf(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16: return SampleType::int16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32: return SampleType::int32;
    case SF_FORMAT_DOUBLE: return SampleType::float64;
    default: return SampleType::float32;
  }
}

AudioFormat formatOrFail(SampleType type, const SF_INFO& info, bool interleaved, const std::filesystem::path& file) {
  auto format = AudioFormat::make(type, info.samplerate, info.channels < 0 ? 0u : static_cast<std::uint32_t>(info.channels),
                                  interleaved);
  if (!format) {
    fail(AudioFileErrorCase::unsupportedFormat, file,
         "unsupported sample rate " + std::to_string(info.samplerate) + " Hz or channel count " +
             std::to_string(info.channels));
  }
  return *format;
}

}  // namespace

struct AudioFile::Handle {
  SNDFILE* file = nullptr;
  SF_INFO info{};
  std::vector<float> scratch;  // interleaved block for multi-channel reads
  ~Handle() {
    if (file != nullptr) sf_close(file);
  }
};

AudioFile::AudioFile(const std::filesystem::path& file)
    : path_(file),
      handle_(open(file)),
      fileFormat_(formatOrFail(encodingOf(handle_->info.format), handle_->info, true, file)),
      processingFormat_(formatOrFail(SampleType::float32, handle_->info, false, file)),
      length_(std::max<sf_count_t>(handle_->info.frames, 0)) {}

AudioFile::~AudioFile() = default;

std::unique_ptr<AudioFile::Handle> AudioFile::open(const std::filesystem::path& file) {
  auto handle = std::make_unique<Handle>();
  std::error_code ignored;
  if (std::filesystem::is_directory(file, ignored)) fail(AudioFileErrorCase::openFailed, file, "is a folder");
  handle->file = sf_open(file.c_str(), SFM_READ, &handle->info);
  if (handle->file == nullptr) fail(AudioFileErrorCase::openFailed, file, sf_strerror(nullptr));
  return handle;
}

void AudioFile::read(AudioPCMBuffer& buffer, std::uint32_t frames) {
  if (buffer.format() != processingFormat_ || frames > buffer.frameCapacity()) {
    throw AudioFileError(AudioFileErrorCase::invalidBuffer,
                         "Cannot read audio file \"" + path_.string() + "\" into a buffer of format " +
                             buffer.format().description() + " and " + std::to_string(buffer.frameCapacity()) +
                             " frames (" + std::to_string(frames) + " requested)");
  }
  const std::uint32_t channels = processingFormat_.channelCount();
  std::uint32_t done = 0;
  while (done < frames) {
    const std::uint32_t want = channels == 1 ? frames - done : std::min(frames - done, kBlockFrames);
    float* target = buffer.floatChannelData(0) + done;
    if (channels > 1) {
      handle_->scratch.resize(std::size_t{kBlockFrames} * channels);
      target = handle_->scratch.data();
    }
    const sf_count_t got = sf_readf_float(handle_->file, target, want);
    if (sf_error(handle_->file) != SF_ERR_NO_ERROR) {
      buffer.setFrameLength(0);
      fail(AudioFileErrorCase::readFailed, path_, sf_strerror(handle_->file));
    }
    if (got <= 0) break;
    if (channels > 1) deinterleave(target, static_cast<std::size_t>(got), channels, buffer, done);
    done += static_cast<std::uint32_t>(got);
    position_ += got;
    if (static_cast<std::uint32_t>(got) < want) break;
  }
  buffer.setFrameLength(done);
}

}  // namespace platform::audio
