#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"

namespace tessaro {

// Turns a reference recording of 1 to 30 seconds into a voice prompt through the Mimi encoder,
// and saves and loads such prompts as raw files: the prompt's float32 values, little-endian,
// 1024 per frame, no header (1 to 250 frames). Stateless and synchronous; any thread.
//
// Errors are PocketTTSError::processingFailed unless said otherwise.
struct PocketTtsVoiceCloner {
  static constexpr std::int64_t sampleRate = 24000;
  static constexpr std::int64_t frameSize = 1920;
  static constexpr std::int64_t maxVoiceFrames = 250;
  static constexpr double minDurationSeconds = 1.0;
  static constexpr double maxDurationSeconds = 30.0;

  // Decodes the file to 24 kHz mono and clones from it. Any decoding failure, or an empty
  // file, becomes "Failed to load audio file: " + the cause's description. A file longer than
  // 31 s is refused as too long before it is decoded, so a huge file is never read into memory.
  static PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const platform::ml::MLModel& encoder);

  // Refuses clips shorter than 1.0 s or longer than 30.0 s; zero-extends to whole 1920-sample
  // frames, runs the encoder on "audio" [1, 1, N] and keeps the first 250 of the F frames of
  // its "conditioning" output [1, F, 1024]. An output of another rank, without frames or with
  // frames of another width than 1024, or with fewer values than its shape claims, is refused:
  // such a prompt would break the cache pre-fill. The encoder's errors pass through.
  static PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::ml::MLModel& encoder);

  // Writes the prompt's values to a temporary file beside `file` and renames it over `file`,
  // so a failure leaves an existing file as it was. Nothing is validated. File errors pass
  // through.
  static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);

  // Reads a saved prompt: byte count / 4 values (up to 3 trailing bytes ignored) that must be a
  // positive multiple of 1024 ("Invalid voice file size: ...") and at most 250 frames ("Voice
  // file too large: ..."; the file's size is checked before it is read). File errors pass
  // through.
  static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

  // The steps of cloning, for tests.
  static std::vector<float> loadAudio(const std::filesystem::path& audioFile);
  static void padToFrameBoundary(std::vector<float>& samples);
};

}  // namespace tessaro
