/*
 * Opens sound files through libsndfile and decodes them in interleaved blocks of limited size,
 * which are split into planes or mixed straight into the destination. Both ways of reading check
 * the buffer first, then share one block loop and differ in the callback that receives the
 * samples. The library's read cursor and position_ move forward together, so a later read
 * continues where the previous one stopped. The scratch vectors belong to the handle and are
 * reused across blocks and calls.
 */
#include "Platform/Audio/AudioFile.hpp"

#include <sndfile.h>

#include <algorithm>
#include <vector>

#include "Platform/Audio/ChannelMixing.hpp"

namespace platform::audio {

namespace {

// Samples (all channels together) decoded per library call: one large read from the file each
// time, into an interleaved scratch block of this size, from which they are split or mixed.
constexpr std::size_t kBlockSamples = 65536;

[[noreturn]] void fail(AudioFileErrorCase kind, const std::filesystem::path& file, const std::string& reason) {
  const char* verb = kind == AudioFileErrorCase::readFailed ? "Cannot read audio file \"" : "Cannot open audio file \"";
  throw AudioFileError(kind, verb + file.string() + "\": " + reason);
}

// Eight-bit audio counts as int16, which also sends it down the integer path in readBlocks.
// Encodings not listed, compressed ones among them, fall to float32.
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

// A negative channel count becomes 0, which AudioFormat::make refuses, while the message still
// shows the count as the library gave it.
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
  // Zeroed because sf_open expects format to be 0 when opening for reading; the call then fills
  // the fields in.
  SF_INFO info{};
  std::vector<float> floats;         // one interleaved block as decoded
  std::vector<std::int16_t> shorts;
  // Also closes the file when the AudioFile constructor throws after opening it, as with an
  // unsupported format, since handle_ is already built by then.
  ~Handle() {
    if (file != nullptr) sf_close(file);
  }
};

// Members are initialised in declaration order, so handle_ must stay declared before the formats
// and length_, which read its info. A negative frame count is stored as 0.
AudioFile::AudioFile(const std::filesystem::path& file)
    : path_(file),
      handle_(open(file)),
      fileFormat_(formatOrFail(encodingOf(handle_->info.format), handle_->info, true, file)),
      processingFormat_(formatOrFail(SampleType::float32, handle_->info, false, file)),
      length_(std::max<sf_count_t>(handle_->info.frames, 0)) {}

// Defined here because unique_ptr needs the complete Handle type to destroy it, and the header
// only declares that type.
AudioFile::~AudioFile() = default;

std::unique_ptr<AudioFile::Handle> AudioFile::open(const std::filesystem::path& file) {
  auto handle = std::make_unique<Handle>();
  std::error_code ignored;
  // The error_code overload does not throw; a path that cannot be examined counts as no folder and
  // is left for sf_open to report.
  if (std::filesystem::is_directory(file, ignored)) fail(AudioFileErrorCase::openFailed, file, "is a folder");
  handle->file = sf_open(file.c_str(), SFM_READ, &handle->info);
  // No handle exists after a failed open, so the reason is asked for with a null one.
  if (handle->file == nullptr) fail(AudioFileErrorCase::openFailed, file, sf_strerror(nullptr));
  return handle;
}

void AudioFile::read(AudioPCMBuffer& buffer, std::uint32_t frames) {
  if (buffer.format() != processingFormat_ || frames > buffer.frameCapacity()) refuseBuffer(buffer, frames);
  const std::uint32_t channels = processingFormat_.channelCount();
  // The callback is generic because readBlocks may pass it 16-bit or float samples.
  readBlocks(buffer, frames, [&](const auto* interleaved, std::size_t count, std::uint32_t at) {
    deinterleave(interleaved, count, channels, buffer, at);
  });
}

void AudioFile::readMixed(AudioPCMBuffer& buffer, std::uint32_t frames) {
  const AudioFormat& format = buffer.format();
  // With one channel, interleaved and planar layouts are the same, so a mono buffer is accepted
  // with either flag.
  const bool usable = format.sampleType() == SampleType::float32 &&
                      format.sampleRate() == processingFormat_.sampleRate() &&
                      (format.channelCount() == 1 || format.isInterleaved());
  if (!usable || frames > buffer.frameCapacity()) refuseBuffer(buffer, frames);
  const std::uint32_t channels = processingFormat_.channelCount();
  const std::uint32_t outputChannels = format.channelCount();
  float* destination = buffer.floatChannelData(0);
  readBlocks(buffer, frames, [&](const auto* interleaved, std::size_t count, std::uint32_t at) {
    // The block position counts frames: in a stereo buffer, frame 32768 starts at sample 65536.
    // Widening first keeps the product out of 32 bits.
    mixToInterleavedFloat(interleaved, count, channels, outputChannels, destination + std::size_t{at} * outputChannels);
  });
}

// Both readers call this before decoding, so a refused buffer leaves the read position and the
// buffer unchanged.
void AudioFile::refuseBuffer(const AudioPCMBuffer& buffer, std::uint32_t frames) const {
  throw AudioFileError(AudioFileErrorCase::invalidBuffer,
                       "Cannot read audio file \"" + path_.string() + "\" into a buffer of format " +
                           buffer.format().description() + " and " + std::to_string(buffer.frameCapacity()) +
                           " frames (" + std::to_string(frames) + " requested)");
}

template <typename Deliver>
void AudioFile::readBlocks(AudioPCMBuffer& buffer, std::uint32_t frames, const Deliver& deliver) {
  const std::uint32_t channels = processingFormat_.channelCount();
  // A stereo file gets 65536 / 2 = 32768 frames per block, and 1024 channels, the most a format
  // allows, still get 64.
  const auto blockFrames = static_cast<std::uint32_t>(std::max<std::size_t>(kBlockSamples / channels, 1));
  // 16-bit audio is read as integers and scaled while splitting or mixing: one pass instead of
  // the library's conversion followed by ours.
  const bool asShorts = fileFormat_.sampleType() == SampleType::int16;
  std::uint32_t done = 0;
  while (done < frames) {
    const std::uint32_t want = std::min(frames - done, blockFrames);
    const std::size_t samples = std::size_t{want} * channels;
    sf_count_t got = 0;
    if (asShorts) {
      handle_->shorts.resize(samples);
      got = sf_readf_short(handle_->file, handle_->shorts.data(), want);
    } else {
      handle_->floats.resize(samples);
      got = sf_readf_float(handle_->file, handle_->floats.data(), want);
    }
    // Checked before the count, so a partly decoded block is not delivered. Setting the length to
    // 0 also drops blocks already placed in the buffer.
    if (sf_error(handle_->file) != SF_ERR_NO_ERROR) {
      buffer.setFrameLength(0);
      fail(AudioFileErrorCase::readFailed, path_, sf_strerror(handle_->file));
    }
    if (got <= 0) break;
    const auto count = static_cast<std::size_t>(got);
    if (asShorts) {
      deliver(handle_->shorts.data(), count, done);
    } else {
      deliver(handle_->floats.data(), count, done);
    }
    done += static_cast<std::uint32_t>(got);
    position_ += got;
    // A short block is taken as the end of the file. Asking for 100000 frames of an 80000-frame
    // stereo file reads 32768, 32768 and 14464, then stops.
    if (static_cast<std::uint32_t>(got) < want) break;
  }
  buffer.setFrameLength(done);
}

}  // namespace platform::audio
