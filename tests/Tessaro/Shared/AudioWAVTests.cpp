/*
 * Compares the bytes AudioWAV::data produces with a 44-byte header built here, followed by
 * hand-written 16-bit samples. The samples are scaled by the largest finite magnitude before
 * conversion, so each expected value follows from the input's peak.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Tessaro/Shared/AudioWAV.hpp"

namespace audio_wav_tests {

namespace {

using tessaro::AudioWAVError;
namespace AudioWAV = tessaro::AudioWAV;

// The 44-byte header of a 16-bit mono file, with its variable fields given.
std::vector<std::uint8_t> header(std::uint32_t dataBytes, std::uint32_t rate) {
  // Splits a number into four bytes, lowest first, whatever the byte order of the host.
  auto le32 = [](std::uint32_t v) {
    return std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
  };
  std::vector<std::uint8_t> bytes = {'R', 'I', 'F', 'F'};
  // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36, plus the samples.
  for (auto b : le32(36 + dataBytes)) bytes.push_back(b);
  for (char c : std::string("WAVEfmt ")) bytes.push_back(static_cast<std::uint8_t>(c));
  bytes.insert(bytes.end(), {16, 0, 0, 0, 1, 0, 1, 0});
  for (auto b : le32(rate)) bytes.push_back(b);
  // Bytes per second: one channel of 2-byte samples.
  for (auto b : le32(rate * 2)) bytes.push_back(b);
  bytes.insert(bytes.end(), {2, 0, 16, 0, 'd', 'a', 't', 'a'});
  for (auto b : le32(dataBytes)) bytes.push_back(b);
  return bytes;
}

TEST(AudioWAVTest, WritesTheExactBytesOfAShortSignal) {
  // Peak 0.5: normalised to [-1, 0.5] → -32767 (0x8001) and trunc(0.5 × 32767) = 16383 (0x3FFF).
  auto expected = header(4, 24000);
  // Checks the helper itself against literal bytes, so that a mistake in it can't hide behind the
  // later comparisons.
  EXPECT_EQ(std::vector<std::uint8_t>(expected.begin() + 24, expected.begin() + 32),
            std::vector<std::uint8_t>({0xC0, 0x5D, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00}));  // 24000, 48000
  expected.insert(expected.end(), {0x01, 0x80, 0xFF, 0x3F});
  EXPECT_EQ(AudioWAV::data(std::vector<float>{-0.5f, 0.25f}, 24000), expected);
}

TEST(AudioWAVTest, EmptySilentAndLoudInputs) {
  EXPECT_EQ(AudioWAV::data({}, 16000), header(0, 16000));

  // The peak is 0 here, so scaling by it would divide zero by zero; the result must be plain
  // zeros.
  auto silent = header(6, 16000);
  silent.insert(silent.end(), 6, 0);
  EXPECT_EQ(AudioWAV::data(std::vector<float>{0, 0, 0}, 16000), silent);

  // Peak 4: [1, -1, 0.25] → 32767, -32767, trunc(0.25 × 32767) = 8191 (0x1FFF).
  auto loud = header(6, 8000);
  loud.insert(loud.end(), {0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x1F});
  EXPECT_EQ(AudioWAV::data(std::vector<float>{4, -4, 1}, 8000), loud);

  // A fractional rate is truncated in both fields: 22050.9 → 22050, 44101.8 → 44101.
  const auto fractional = AudioWAV::data({}, 22050.9);
  // The helper can't serve here, as it would write 2 × 22050 = 44100 for the second field. Both
  // values fit in 16 bits, so the two low bytes suffice.
  EXPECT_EQ(fractional[24] | fractional[25] << 8, 22050);
  EXPECT_EQ(fractional[28] | fractional[29] << 8, 44101);
}

// With the infinity and NaN left out, the peak is 0.5 and the last sample becomes 32767 (0x7FFF).
// An infinite peak would have scaled it to 0.
TEST(AudioWAVTest, NonFiniteSamplesBecomeSilenceAndDoNotSetThePeak) {
  auto expected = header(6, 16000);
  expected.insert(expected.end(), {0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(AudioWAV::data(std::vector<float>{nan, inf, 0.5f}, 16000), expected);
}

// The limit lies between 2^31 - 1, which is accepted, and 2^31. NaN needs its own case because it
// compares false with both bounds.
TEST(AudioWAVTest, RefusesRatesTheHeaderCannotHold) {
  for (double rate : {-1.0, 2147483648.0, std::nan("")}) {
    EXPECT_THROW(AudioWAV::data({}, rate), AudioWAVError) << rate;
  }
  EXPECT_NO_THROW(AudioWAV::data({}, 2147483647.0));
}

}  // namespace

}  // namespace audio_wav_tests
