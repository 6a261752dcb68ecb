/*
 * Turns PCM buffers, files, float spans and sample buffers into one vector of floats at the target
 * rate. The resample entry points reduce their input to an AudioPCMBuffer where needed, and
 * convertBuffer then picks the route: the platform converter for one or two channels,
 * linearResample for three or more. Input that already matches the target leaves early in
 * resampleBuffer and resample, while resampleSampleBuffer has no such shortcut. Buffers are
 * allocated through makeBuffer, which checks the frame count before narrowing it to 32 bits. No
 * call changes the converter, so working state such as the delivered flag is local to the call.
 */
#include "Tessaro/Shared/AudioConverter.hpp"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/ChannelMixing.hpp"
#include "Platform/Audio/FormatConverter.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {

using platform::audio::AudioFile;
using platform::audio::AudioFormat;
using platform::audio::AudioPCMBuffer;
using platform::audio::ConverterInputStatus;
using platform::audio::ConverterOutputStatus;
using platform::audio::FormatConverter;
using platform::audio::SampleBuffer;
using platform::audio::SampleType;

namespace {

// Frames of each drain pass after the first conversion.
constexpr std::uint32_t kDrainFrames = 4096;
// Frame counts handed to the platform are unsigned 32-bit.
constexpr double kMaxFrames = std::numeric_limits<std::uint32_t>::max();

const char* fixedDescription(AudioConverterErrorCase kind) {
  switch (kind) {
    case AudioConverterErrorCase::conversionFailed: return "Audio conversion failed: Unknown error";
    case AudioConverterErrorCase::sampleBufferCopyFailed: return "Failed to copy samples from CMSampleBuffer";
    case AudioConverterErrorCase::failedToCreateConverter: return "Failed to create audio converter";
    case AudioConverterErrorCase::failedToCreateBuffer: return "Failed to create conversion buffer";
    case AudioConverterErrorCase::sampleBufferFormatMissing:
      return "Sample buffer is missing a valid audio format description.";
    case AudioConverterErrorCase::failedToCreateSourceFormat:
      return "Failed to create a source audio format description for CMSampleBuffer.";
  }
  // Reached only for a value outside the listed enumerators. The switch has no default, so a
  // compiler with switch warnings enabled can point at an enumerator added without a text.
  return "Audio conversion failed: Unknown error";
}

// An exception_ptr can only be inspected by rethrowing it. A null pointer and an exception not
// derived from std::exception both give nullopt, which conversionFailed words as "Unknown error".
std::optional<std::string> describe(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

AudioPCMBuffer makeBuffer(const AudioFormat& format, double frames) {
  // The negated comparison also rejects NaN, for which every ordered comparison is false. It has
  // to come before the cast, because converting a double beyond the 32-bit range is undefined
  // behaviour.
  if (!(frames <= kMaxFrames)) throw AudioConverterError(AudioConverterErrorCase::failedToCreateBuffer);
  auto buffer = AudioPCMBuffer::make(format, static_cast<std::uint32_t>(frames));
  if (!buffer) throw AudioConverterError(AudioConverterErrorCase::failedToCreateBuffer);
  return std::move(*buffer);
}

// The extraction function comes in as a pointer because extractFloatArray is a private member that
// this free function cannot name; convertBuffer can, and passes it. A pass that produced no frames
// leaves the result as it was.
void append(std::vector<float>& result, const AudioPCMBuffer& buffer, std::vector<float> (*extract)(const AudioPCMBuffer&)) {
  if (buffer.frameLength() == 0) return;
  const auto samples = extract(buffer);
  result.insert(result.end(), samples.begin(), samples.end());
}

}  // namespace

AudioConverterError::AudioConverterError(AudioConverterErrorCase kind) : AudioConverterError(kind, fixedDescription(kind)) {}

AudioConverterError::AudioConverterError(AudioConverterErrorCase kind, const std::string& description)
    : CaseError(kind, description) {}

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
  // value_or copies the text here, so the optional is still intact when it is moved into the error
  // below. The stored optional stays empty when no cause was known, which lets a caller tell that
  // apart from a cause that reads "Unknown error".
  AudioConverterError error(AudioConverterErrorCase::conversionFailed,
                            "Audio conversion failed: " + underlying.value_or("Unknown error"));
  error.underlying_ = std::move(underlying);
  return error;
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
  AudioConverterError error(AudioConverterErrorCase::sampleBufferCopyFailed,
                            "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")");
  error.status_ = status;
  return error;
}

AudioFormat AudioConverter::standardTargetFormat() {
  // Dereferenced directly because the arguments are constants. A change here must keep to a
  // combination that make accepts, since dereferencing an empty optional is undefined.
  return *AudioFormat::make(SampleType::float32, 16000, 1, false);
}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat.value_or(standardTargetFormat())), debug_(debug) {}

std::vector<float> AudioConverter::resampleBuffer(const AudioPCMBuffer& buffer) const {
  // A matching buffer is copied out without resampling. Only channel 0 is returned, also when the
  // target format has more channels.
  if (isTargetFormat(buffer.format())) return extractFloatArray(buffer);
  return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& file) const {
  AudioFile audio(file);
  // Memory for the whole file is allocated in its processing format, so a long file needs room for
  // the decoded audio and the result together. A length above the 32-bit frame limit ends in
  // failedToCreateBuffer before anything is read.
  auto buffer = makeBuffer(audio.processingFormat(), static_cast<double>(audio.length()));
  audio.read(buffer);
  return resampleBuffer(buffer);
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
  // Tested before the rate, so empty input returns empty even when sampleRate could not form a
  // valid format.
  if (samples.empty()) return {};
  if (sampleRate == targetFormat_.sampleRate()) return {samples.begin(), samples.end()};
  return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleSampleBuffer(const SampleBuffer& sampleBuffer) const {
  return convertBuffer(extractAVAudioPCMBuffer(sampleBuffer), targetFormat_);
}

AudioPCMBuffer AudioConverter::extractAVAudioPCMBuffer(const SampleBuffer& sampleBuffer) const {
  // The two failures are kept apart: no description at all is sampleBufferFormatMissing, and a
  // description that yields no usable format is failedToCreateSourceFormat.
  const auto& description = sampleBuffer.formatDescription();
  if (!description) throw AudioConverterError(AudioConverterErrorCase::sampleBufferFormatMissing);
  const auto format = description->format();
  if (!format) throw AudioConverterError(AudioConverterErrorCase::failedToCreateSourceFormat);
  const std::uint32_t frames = sampleBuffer.numSamples();
  auto buffer = makeBuffer(*format, frames);
  // The length is set before the copy so that the buffer already spans the frames being written.
  // With zero frames the copy is skipped and an empty buffer in the source format is returned.
  buffer.setFrameLength(frames);
  if (frames > 0) {
    const std::int32_t status = sampleBuffer.copyPCMData(0, frames, buffer);
    if (status != SampleBuffer::kNoError) throw AudioConverterError::sampleBufferCopyFailed(status);
  }
  return buffer;
}

// All four properties must be equal, and the rates are compared exactly. A 16000 Hz mono buffer of
// another sample type therefore still goes through conversion when the target is float32.
bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
  return format.sampleRate() == targetFormat_.sampleRate() && format.channelCount() == targetFormat_.channelCount() &&
         format.sampleType() == targetFormat_.sampleType() && format.isInterleaved() == targetFormat_.isInterleaved();
}

std::vector<float> AudioConverter::extractFloatArray(const AudioPCMBuffer& buffer) {
  const float* channel = buffer.floatChannelData(0);
  const std::uint32_t frames = buffer.frameLength();
  if (channel == nullptr || frames == 0) return {};
  const std::size_t stride = buffer.stride();
  if (stride == 1) return {channel, channel + frames};
  // Channel 0 of interleaved audio is every stride-th sample, not the first `frames` samples.
  std::vector<float> samples(frames);
  // With a stride of 2 and 3 frames this reads elements 0, 2 and 4, all belonging to channel 0.
  for (std::size_t i = 0; i < frames; ++i) samples[i] = channel[i * stride];
  return samples;
}

std::vector<float> AudioConverter::convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
  // Decided before a platform converter is created, so multichannel input never depends on one
  // being available for its layout.
  if (buffer.format().channelCount() >= 3) return linearResample(buffer, format);

  auto converter = FormatConverter::make(buffer.format(), format);
  if (!converter) throw AudioConverterError(AudioConverterErrorCase::failedToCreateConverter);
  const double ratio = format.sampleRate() / buffer.format().sampleRate();
  // Rounded up so that a fractional last frame has room: 1000 frames from 44100 Hz to 16000 Hz
  // give 362.8, hence 363. This sizes the first pass only; further frames are collected by the
  // drain loop.
  const double estimate = std::ceil(static_cast<double>(buffer.frameLength()) * ratio);
  auto output = makeBuffer(format, estimate);
  std::vector<float> result;
  result.reserve(output.frameCapacity());

  // The whole buffer is handed over exactly once; the flag is guarded because a platform
  // converter may call its provider on another thread.
  std::mutex deliveredLock;
  bool delivered = false;
  // The requested frame count is ignored and the caller's buffer is lent by pointer, not copied.
  // The first pass and the drain passes share this provider and its flag, so a drain pass gets
  // endOfStream instead of the same audio a second time.
  const FormatConverter::InputProvider provider = [&](std::uint32_t, ConverterInputStatus& status) -> const AudioPCMBuffer* {
    std::lock_guard lock(deliveredLock);
    if (delivered) {
      status = ConverterInputStatus::endOfStream;
      return nullptr;
    }
    delivered = true;
    status = ConverterInputStatus::haveData;
    return &buffer;
  };
  const auto convertInto = [&](AudioPCMBuffer& into) {
    std::exception_ptr error;
    const auto status = converter->convert(into, error, provider);
    // Checked before appending, so output of a failed pass never enters the result. The exception
    // also discards what earlier passes had gathered.
    if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(describe(error));
    append(result, into, &AudioConverter::extractFloatArray);
    return status;
  };

  convertInto(output);
  // The drain always runs, even when the first pass already reached the end of the stream.
  ConverterOutputStatus status;
  // Each pass gets a new buffer, and its frames are appended before the status is tested, so
  // frames that arrive together with endOfStream are kept. Any other non-error status leads to
  // another pass.
  do {
    auto drain = makeBuffer(format, kDrainFrames);
    status = convertInto(drain);
  } while (status != ConverterOutputStatus::endOfStream);

  if (debug_) {
    const double frames = buffer.frameLength();
    logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                  std::to_string(result.size()) + " samples, ratio: " +
                  describeDouble(static_cast<double>(result.size()) / frames));
  }
  return result;
}

std::vector<float> AudioConverter::linearResample(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
  if (buffer.floatChannelData(0) == nullptr) throw AudioConverterError(AudioConverterErrorCase::failedToCreateBuffer);
  const std::size_t frames = buffer.frameLength();
  std::vector<float> mono(frames);
  // Mixing to one channel first means the interpolation below runs once, not once per channel. Of
  // the requested format only the sample rate is used on this route.
  if (frames > 0) platform::audio::mixToInterleavedFloat(buffer, 0, frames, 1, mono.data());

  const double inputRate = buffer.format().sampleRate();
  const double outputRate = format.sampleRate();
  if (inputRate == outputRate) return mono;

  // Input frames per output frame. From 48000 Hz to 16000 Hz the step is 3, so 10 input frames
  // give trunc(10 / 3) = 3 outputs, taken at positions 0, 3 and 6.
  const double step = inputRate / outputRate;
  const double outputLength = std::trunc(static_cast<double>(frames) / step);
  if (!(outputLength <= kMaxFrames)) throw AudioConverterError(AudioConverterErrorCase::failedToCreateBuffer);
  std::vector<float> output(static_cast<std::size_t>(outputLength), 0.0f);
  for (std::size_t i = 0; i < output.size(); ++i) {
    // Computed from i each time, not by adding step repeatedly, so rounding errors do not build up
    // over a long buffer.
    const double position = static_cast<double>(i) * step;
    const auto index = static_cast<std::size_t>(position);
    // Interpolation needs a right-hand neighbour. Going from 8000 Hz to 16000 Hz with 4 frames,
    // output 1 lies at 0.5 and is the mean of frames 0 and 1, while output 7 lies at 3.5, has no
    // frame 4 and repeats frame 3.
    if (index + 1 < frames) {
      const auto fraction = static_cast<float>(position - static_cast<double>(index));
      output[i] = (1 - fraction) * mono[index] + fraction * mono[index + 1];
    } else if (index < frames) {
      output[i] = mono[index];
    }
  }
  if (debug_) {
    logger_.debug("Manual resampling: " + std::to_string(buffer.format().channelCount()) + " channels → mono, " +
                  describeDouble(inputRate) + "Hz → " + describeDouble(outputRate) + "Hz");
  }
  return output;
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                                       double targetRate) const {
  const auto source = AudioFormat::make(SampleType::float32, sourceRate, 1, false);
  if (!source) throw AudioConverterError(AudioConverterErrorCase::failedToCreateSourceFormat);
  auto buffer = makeBuffer(*source, static_cast<double>(samples.size()));
  // Mono non-interleaved floats lie contiguously, so one block copy is enough. makeBuffer has
  // already checked the size, which keeps the 32-bit cast below lossless.
  std::memcpy(buffer.floatChannelData(0), samples.data(), samples.size() * sizeof(float));
  buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
  const auto destination = AudioFormat::make(SampleType::float32, targetRate, 1, false);
  if (!destination) throw AudioConverterError(AudioConverterErrorCase::failedToCreateSourceFormat);
  return convertBuffer(buffer, *destination);
}

}  // namespace tessaro
