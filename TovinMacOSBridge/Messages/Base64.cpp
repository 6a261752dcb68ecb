/*
 * Turns bytes into Base64 text and back. Both directions pass through a 24-bit group that stands
 * for three bytes or four 6-bit symbols. The decode table is built from the encoding alphabet at
 * compile time, so the two cannot disagree. Encoding takes arbitrary bytes, while decoding returns
 * nullopt at the first irregularity and drops what it had gathered.
 */
#include "TovinMacOSBridge/Messages/Base64.hpp"

#include <array>

namespace tovin {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = invalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto decodeTable = makeDecodeTable();

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(group >> 18) & 63]);
    out.push_back(alphabet[(group >> 12) & 63]);
    out.push_back(alphabet[(group >> 6) & 63]);
    out.push_back(alphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero bits. The single byte 0x4D gives group 0x4D0000, symbols 19
    // and 16, and so "TQ==".
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(alphabet[(group >> 18) & 63]);
    out.push_back(alphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64Encode(const void* data, std::size_t size) {
  return base64Encode(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // The length check above leaves at least four characters in a non-empty text, so size() - 2
  // stays in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t value = 0;
      if (k < symbols) {
        value = decodeTable[static_cast<unsigned char>(text[i + k])];
        if (value == invalid) return std::nullopt;  // also catches '=' before the end
      }
      group = (group << 6) | value;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (symbols == 4) out.push_back(static_cast<std::uint8_t>(group));
    // Canonical form: the bits that padding leaves unused must be zero.
    if (symbols == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    // "TWE=" gives group 0x4D6100 and passes; "TWF=" gives 0x4D6140, whose low byte would be lost
    // silently, and is refused.
    if (symbols == 3 && (group & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace tovin
