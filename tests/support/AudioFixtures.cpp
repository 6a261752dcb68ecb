/*
 * Makes audio files for tests and finds the strongest tone in a signal. sineWave() computes
 * interleaved samples, writeWav() stores them through libsndfile, and the named writers fix rate,
 * channels and encoding, then return the path of the file in the caller's folder.
 * dominantFrequency() works the other way round, from samples to a frequency. Two writers produce
 * files that are called .wav but hold no audio.
 */
#include "tests/support/AudioFixtures.hpp"

#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// The energy of `samples` at `frequency` (Goertzel's recurrence).
double energyAt(const std::vector<float>& samples, double sampleRate, double frequency) {
  // At a quarter of the sample rate the coefficient is 0, and the samples 1, 0, -1, 0 leave 0 and
  // -2 in the two variables, an energy of 4.
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / sampleRate);
  double previous = 0, beforePrevious = 0;
  for (const float sample : samples) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  // The result grows with the number of samples, so energies are comparable just within one
  // signal, which is enough to find the largest.
  return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

double strongestBetween(const std::vector<float>& samples, double sampleRate, double lowest, double highest,
                        double step) {
  // Starting at -1 lets an energy of 0 win, so silence returns the lowest frequency. Ties keep the
  // lower one.
  double best = lowest, bestEnergy = -1;
  for (double frequency = lowest; frequency <= highest; frequency += step) {
    const double energy = energyAt(samples, sampleRate, frequency);
    if (energy > bestEnergy) {
      bestEnergy = energy;
      best = frequency;
    }
  }
  return best;
}

}  // namespace

double dominantFrequency(const std::vector<float>& samples, double sampleRate, double lowest, double highest) {
  // Two passes save work: between 400 and 500 Hz this takes 101 steps of 1 Hz and about 21 of 0.1
  // Hz, not about 1000 fine ones. A tone at 440.3 gives 440 first and then about 440.3. The fine
  // pass may leave the given range by up to 1 Hz.
  const double coarse = strongestBetween(samples, sampleRate, lowest, highest, 1.0);
  return strongestBetween(samples, sampleRate, coarse - 1.0, coarse + 1.0, 0.1);
}

void writeWav(const fs::path& file, const std::vector<float>& interleaved, int sampleRate, int channels,
              AudioEncoding encoding) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = channels;
  switch (encoding) {
    case AudioEncoding::pcm8: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8; break;
    case AudioEncoding::pcm16: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; break;
    case AudioEncoding::pcm24: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24; break;
    case AudioEncoding::float32: info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT; break;
  }
  SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
  // Without a handle there is no object to ask, so sf_strerror(nullptr) gives the reason for the
  // failed open.
  if (handle == nullptr) throw std::runtime_error("cannot write " + file.string() + ": " + sf_strerror(nullptr));
  // A frame is one sample for each channel. A partial frame at the end is dropped: 10 samples in 4
  // channels make 2 frames. channels must not be 0.
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels));
  const sf_count_t written = sf_writef_float(handle, interleaved.data(), frames);
  // Closed before the check, so the handle is released even when a short write throws.
  sf_close(handle);
  if (written != frames) throw std::runtime_error("short write to " + file.string());
}

std::vector<float> sineWave(double frequency, double sampleRate, std::size_t frames, float amplitude, int channels) {
  std::vector<float> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const float value =
        amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
    // The channels carry the same value, side by side: with 2 channels, frame 3 fills indexes 6
    // and 7.
    for (int c = 0; c < channels; ++c) samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = value;
  }
  return samples;
}

fs::path writeStereoSine48k(const fs::path& folder, std::size_t frames) {
  const fs::path file = folder / "stereo-48k.wav";
  writeWav(file, sineWave(440.0, 48000.0, frames, 0.5f, 2), 48000, 2, AudioEncoding::float32);
  return file;
}

fs::path writeMono44k16Bit(const fs::path& folder, std::size_t frames) {
  const fs::path file = folder / "mono-44k-16bit.wav";
  // Storing 16 bits rounds the samples, so values read back match the sine closely but not
  // exactly.
  writeWav(file, sineWave(440.0, 44100.0, frames, 0.5f, 1), 44100, 1, AudioEncoding::pcm16);
  return file;
}

fs::path writeMono16kFloat(const fs::path& folder, const std::vector<float>& samples) {
  const fs::path file = folder / "mono-16k-float.wav";
  writeWav(file, samples, 16000, 1, AudioEncoding::float32);
  return file;
}

fs::path writeFourChannels(const fs::path& folder, std::size_t frames, int sampleRate) {
  const fs::path file = folder / "four-channels.wav";
  std::vector<float> samples;
  samples.reserve(frames * 4);
  for (std::size_t i = 0; i < frames; ++i) {
    // A different constant per channel shows which channels a reader used: the average of all four
    // is 0.25, the first alone 0.1.
    for (float value : {0.1f, 0.2f, 0.3f, 0.4f}) samples.push_back(value);
  }
  writeWav(file, samples, sampleRate, 4, AudioEncoding::float32);
  return file;
}

fs::path writeNotAudio(const fs::path& folder) {
  const fs::path file = folder / "notes.wav";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // path is returned.
  std::ofstream(file) << "These are plain notes, not audio.\n";
  return file;
}

fs::path writeEmptyFile(const fs::path& folder) {
  const fs::path file = folder / "empty.wav";
  // Opening the stream is enough to create a file of zero bytes. The braces matter: with
  // parentheses this would declare a variable called file.
  std::ofstream{file};
  return file;
}

}  // namespace testing_support
