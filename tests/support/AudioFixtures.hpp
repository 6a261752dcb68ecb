#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace testing_support {

// How a fixture stores its samples on disk.
enum class AudioEncoding { pcm8, pcm16, pcm24, float32 };

// Writes a WAV file with libsndfile from interleaved frames. Throws std::runtime_error when the
// file cannot be written.
void writeWav(const std::filesystem::path& file, const std::vector<float>& interleaved, int sampleRate,
              int channels, AudioEncoding encoding);

// `frames` frames of a sine of `frequency` Hz and `amplitude`, the same in every channel,
// interleaved.
std::vector<float> sineWave(double frequency, double sampleRate, std::size_t frames, float amplitude = 0.5f,
                            int channels = 1);

// The frequency in Hz (to 0.1 Hz) between `lowest` and `highest` at which `samples` (mono, at
// `sampleRate`) carry the most energy, found by a Goertzel scan.
double dominantFrequency(const std::vector<float>& samples, double sampleRate, double lowest = 50,
                         double highest = 2000);

// The standard fixtures, written into `folder` and returned as paths.
std::filesystem::path writeStereoSine48k(const std::filesystem::path& folder, std::size_t frames);   // 440 Hz, float
std::filesystem::path writeMono44k16Bit(const std::filesystem::path& folder, std::size_t frames);    // 440 Hz, 16-bit
std::filesystem::path writeMono16kFloat(const std::filesystem::path& folder, const std::vector<float>& samples);
// Four channels holding the constants 0.1, 0.2, 0.3 and 0.4 (channel mean 0.25), float.
std::filesystem::path writeFourChannels(const std::filesystem::path& folder, std::size_t frames, int sampleRate);
std::filesystem::path writeNotAudio(const std::filesystem::path& folder);  // a short text file
std::filesystem::path writeEmptyFile(const std::filesystem::path& folder);

}  // namespace testing_support
