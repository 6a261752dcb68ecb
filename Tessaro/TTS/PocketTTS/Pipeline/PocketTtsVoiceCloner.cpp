/*
 * Makes a voice prompt from recorded audio and stores prompts as raw float files. The file
 * overload of cloneVoice decodes through loadAudio and hands the samples to the other overload,
 * which checks the length, pads, runs the encoder and keeps the leading frames. saveVoice and
 * loadVoice share one headerless layout, in which the frame count follows from the file size. The
 * maxVoiceFrames limit applies both to clones and to loaded files.
 */
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/Runtime/FileReading.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/AssetDownloader.hpp"
#include "Tessaro/Shared/AudioConverter.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/ModelOutputReads.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

constexpr std::int64_t dim = PocketTtsConstants::embeddingDim;
// Files longer than this are refused before decoding; well above the limit, so resampling's
// rounding never decides.
constexpr double decodeLimitSeconds = PocketTtsVoiceCloner::maxDurationSeconds + 1.0;

const AppLogger& voiceClonerLogger() {
  static const AppLogger instance("PocketTtsVoiceCloner");
  return instance;
}

std::string oneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Shared by the header check and the check on the samples themselves, so both give the same
// message.
[[noreturn]] void refuseTooLong(double duration) {
  throw PocketTTSError::processingFailed("Audio too long for voice cloning: " + oneDecimal(duration) + "s (maximum " +
                                         oneDecimal(PocketTtsVoiceCloner::maxDurationSeconds) + "s allowed)");
}

// The file's duration from its header, or none when it cannot be opened (decoding then
// reports why).
std::optional<double> headerDuration(const fs::path& audioFile) {
  try {
    const platform::audio::AudioFile file(audioFile);
    const double rate = file.fileFormat().sampleRate();
    // A zero or negative rate gives no usable duration, so it counts as unknown and loadAudio goes
    // on to decode.
    if (rate <= 0) return std::nullopt;
    return static_cast<double>(file.length()) / rate;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The encoder's "conditioning" [1, F, D] as F frames of D values; only the first `used` frames
// are read.
std::vector<float> extractConditioning(const MLMultiArray& output, std::int64_t frames, std::int64_t width) {
  // In row-major order frame f starts at f * width, so the first frames * width values are whole
  // frames from the start.
  std::vector<float> values(static_cast<std::size_t>(frames * width));
  PocketTtsSynthesizer::readLeadingFloats(output, values, "mimi_encoder output \"conditioning\"");
  return values;
}

}  // namespace

std::vector<float> PocketTtsVoiceCloner::loadAudio(const fs::path& audioFile) {
  const auto format = platform::audio::AudioFormat::make(platform::audio::SampleType::float32,
                                                         static_cast<double>(sampleRate), 1, false);
  if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
  // Refuses a long file before the cost of decoding it. One that is half a second over the maximum
  // passes here and is refused later by cloneVoice on its sample count. The check stands outside
  // the try so that its message does not get the "Failed to load audio file" prefix.
  if (const auto duration = headerDuration(audioFile); duration && *duration > decodeLimitSeconds) refuseTooLong(*duration);
  try {
    std::vector<float> samples = AudioConverter(*format, false).resampleAudioFile(audioFile);
    if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
    return samples;
  } catch (const std::exception& error) {
    throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
  }
}

void PocketTtsVoiceCloner::padToFrameBoundary(std::vector<float>& samples) {
  // Zeros fill up the last partial frame, and a whole number of frames is left alone. If frameSize
  // were 1920, 24100 samples would leave a remainder of 1060, so 860 zeros would bring them to
  // 24960, or 13 frames.
  const auto remainder = static_cast<std::int64_t>(samples.size()) % frameSize;
  if (remainder != 0) samples.resize(samples.size() + static_cast<std::size_t>(frameSize - remainder), 0.0f);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const fs::path& audioFile, const platform::ml::MLModel& encoder) {
  return cloneVoice(loadAudio(audioFile), encoder);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(std::span<const float> samples, const platform::ml::MLModel& encoder) {
  // Measured before padding, so added silence cannot lift a short clip over the minimum.
  const double duration = static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
  if (duration < minDurationSeconds) {
    throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) + "s (minimum " +
                                           oneDecimal(minDurationSeconds) + "s required)");
  }
  if (duration > maxDurationSeconds) refuseTooLong(duration);
  // Padding changes the length, so it works on a copy and the caller's samples stay as they are.
  std::vector<float> padded(samples.begin(), samples.end());
  padToFrameBoundary(padded);
  voiceClonerLogger().info("Encoding " + std::to_string(padded.size()) + " samples (" + oneDecimal(duration) + "s)");

  const auto audio = PocketTtsSynthesizer::floatArray({1, 1, static_cast<std::int64_t>(padded.size())}, padded);
  const auto result = encoder.prediction(platform::ml::MLDictionaryFeatureProvider(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio", audio}}));
  const auto conditioning =
      PocketTtsSynthesizer::requireOutput(*result, "conditioning", "Failed to get conditioning output from encoder");
  const auto& shape = conditioning->shape();
  // The number of dimensions is tested first because the other tests index shape[1] and shape[2].
  // A width other than dim would make the flat read below cut frames at the wrong places.
  if (shape.size() != 3 || shape[1] < 1 || shape[2] != dim) {
    throw PocketTTSError::processingFailed("mimi_encoder output \"conditioning\" has shape " + platform::ml::describe(shape) +
                                           ", not [1, frames, " + std::to_string(dim) + "] with at least one frame");
  }
  const std::int64_t frames = shape[1];
  // Frames past the limit are dropped from the end. This is the limit loadVoice enforces, so a
  // saved clone is not refused there as too large.
  const std::int64_t used = std::min(frames, maxVoiceFrames);
  voiceClonerLogger().info("Encoded to " + std::to_string(frames) + " frames, using " + std::to_string(used));
  return PocketTtsVoiceData{extractConditioning(*conditioning, used, dim), used};
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
  // The file holds nothing but the floats in the machine's own byte order. promptLength is not
  // written; loadVoice works it out from the size.
  std::string bytes(voice.audioPrompt.size() * sizeof(float), '\0');
  if (!bytes.empty()) std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size());
  AssetDownloader::defaultDataWriter(bytes, file);
  voiceClonerLogger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const fs::path& file) {
  // A missing file makes file_size throw std::filesystem::filesystem_error, which passes to the
  // caller.
  const std::uint64_t size = fs::file_size(file);
  const std::uint64_t count = size / sizeof(float);
  // An empty file gives a count of 0, which divides evenly by dim, so the separate size test is
  // what refuses it.
  if (size < 4 || count % dim != 0) {
    throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(size) +
                                           " bytes (not divisible by embedding dim " + std::to_string(dim) + ")");
  }
  const std::uint64_t frames = count / dim;
  // Checked before the resize, so the file's size cannot force an allocation beyond maxVoiceFrames
  // frames.
  if (frames > static_cast<std::uint64_t>(maxVoiceFrames)) {
    throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max " +
                                           std::to_string(maxVoiceFrames) + ")");
  }
  PocketTtsVoiceData voice;
  voice.audioPrompt.resize(static_cast<std::size_t>(count));
  platform::readFileStart(file, voice.audioPrompt.data(), static_cast<std::size_t>(count * sizeof(float)));
  voice.promptLength = static_cast<std::int64_t>(frames);
  voiceClonerLogger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                std::to_string(size / 1024) + " KB)");
  return voice;
}

}  // namespace tessaro
