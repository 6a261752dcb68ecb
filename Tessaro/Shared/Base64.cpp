/*
 * Decodes Base64 in two passes: the first maps characters through a compile-time table and drops
 * unknown ones, the second turns each group of four values into one to three bytes. Because
 * filtering comes first, group boundaries count only the characters kept. Empty text, or text with
 * nothing but unknown characters, gives an empty vector rather than no value.
 */
#include "Tessaro/Shared/Base64.hpp"

#include <array>
#include <string>

namespace tessaro::Base64 {
namespace {

// One past the largest sextet, 63, so padding cannot be confused with data.
constexpr int padding = 64;
constexpr int unknown = -1;

constexpr std::array<int, 256> makeTable() {
  std::array<int, 256> table{};
  for (auto& entry : table) entry = unknown;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  table['='] = padding;
  return table;
}

constexpr std::array<int, 256> table = makeTable();

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeIgnoringUnknownCharacters(std::string_view text) {
  std::vector<int> sextets;
  sextets.reserve(text.size());
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    const int value = table[static_cast<unsigned char>(c)];
    if (value != unknown) sextets.push_back(value);
  }
  if (sextets.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(sextets.size() / 4 * 3);
  for (std::size_t group = 0; group < sextets.size(); group += 4) {
    const bool last = group + 4 == sextets.size();
    const int* s = &sextets[group];
    // Padding may only close the last group: "xx==" or "xxx=".
    const int pads = (s[3] == padding) + (s[2] == padding);
    if (s[0] == padding || s[1] == padding || (s[2] == padding && s[3] != padding) || (pads > 0 && !last)) {
      return std::nullopt;
    }
    // "TWE=" gives 19, 22, 4 and one pad, so bits is 0x4D6100 and the bytes 4D 61 are written.
    const std::uint32_t bits = (static_cast<std::uint32_t>(s[0]) << 18) | (static_cast<std::uint32_t>(s[1]) << 12) |
                               (static_cast<std::uint32_t>(pads >= 2 ? 0 : s[2]) << 6) |
                               static_cast<std::uint32_t>(pads >= 1 ? 0 : s[3]);
    bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (pads < 2) bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (pads < 1) bytes.push_back(static_cast<std::uint8_t>(bits));
  }
  return bytes;
}

}  // namespace tessaro::Base64
