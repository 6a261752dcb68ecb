/*
 * Encodes float samples as a mono 16-bit WAV in memory. It checks the rate and the sample count
 * first, so the 32-bit casts cannot overflow, then scans for the peak and appends the header and
 * the scaled samples to one buffer. The little-endian put helpers append in call order, so the
 * order of the calls is the file layout.
 */
#include "Tessaro/Shared/AudioWAV.hpp"

#include <algorithm>
#include <cmath>

namespace tessaro::AudioWAV {

namespace {

constexpr std::size_t kHeaderBytes = 44;
// The RIFF size is 36 + 2 × samples and must fit 32 bits: at the limit of 2147483629 samples it is
// 4294967294.
constexpr std::uint64_t kMaxSamples = (0xFFFFFFFFull - 36) / 2;
constexpr double kMaxSampleRate = 2147483648.0;  // 2^31, exclusive

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

// Full scale is +32767 and −32767; −32768 is never written.
std::int16_t toPCM16(float sample) {
  if (!std::isfinite(sample)) return 0;
  if (sample >= 1.0f) return 32767;
  return static_cast<std::int16_t>(std::max(sample, -1.0f) * 32767.0f);
}

}  // namespace

std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(sampleRate >= 0 && sampleRate < kMaxSampleRate)) {
    throw AudioWAVError(AudioWAVErrorCase::sampleRateOutOfRange,
                        "WAV sample rate must lie in [0, 2147483648) Hz, got " + std::to_string(sampleRate));
  }
  if (samples.size() > kMaxSamples) {
    throw AudioWAVError(AudioWAVErrorCase::tooManySamples,
                        "a WAV file holds at most " + std::to_string(kMaxSamples) + " 16-bit samples, got " +
                            std::to_string(samples.size()));
  }
  float peak = 0;
  for (float sample : samples) {
    // Skipping non-finite samples keeps one infinity from becoming the peak and scaling the rest
    // to zero.
    if (std::isfinite(sample)) peak = std::max(peak, std::fabs(sample));
  }
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);

  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + dataBytes);
  putTag(out, "RIFF");
  put32(out, 36 + dataBytes);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);  // format chunk size
  put16(out, 1);   // PCM
  put16(out, 1);   // channels
  put32(out, static_cast<std::uint32_t>(sampleRate));
  put32(out, static_cast<std::uint32_t>(sampleRate * 2));  // byte rate
  put16(out, 2);                                           // block align
  put16(out, 16);                                          // bits per sample
  putTag(out, "data");
  put32(out, dataBytes);
  for (float sample : samples) {
    // With a peak of 0.5, a sample of -0.25 becomes -0.5, then -16383.5, truncated to -16383 and
    // stored as bytes 01 C0.
    put16(out, static_cast<std::uint16_t>(toPCM16(peak > 0 ? sample / peak : sample)));
  }
  return out;
}

}  // namespace tessaro::AudioWAV
