/*
 * Converts between the 16 bytes of a UUID and its text, and hashes the bytes. parse() and
 * uuidString() mirror each other, with the same hyphen places and the high digit of each byte
 * first. Input may use either case, while output is upper case.
 */
#include "Platform/Runtime/UUID.hpp"

#include <uuid/uuid.h>

#include <cstring>
#include <string_view>

namespace platform {
namespace {

int hexValue(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return -1;
}

// Hyphens follow groups of 8, 4, 4 and 4 digits: 8, then 8 + 1 + 4 = 13, then 18 and 23.
constexpr bool isHyphenPosition(std::size_t position) {
  return position == 8 || position == 13 || position == 18 || position == 23;
}

}  // namespace

UUID UUID::random() {
  uuid_t value;
  uuid_generate_random(value);
  Bytes bytes;
  std::memcpy(bytes.data(), value, bytes.size());
  return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
  // Checked by hand rather than with uuid_parse, which reads a C string and would accept a
  // longer text whose first 36 characters happen to form a UUID.
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t digit = 0;
  for (std::size_t position = 0; position < text.size(); ++position) {
    if (isHyphenPosition(position)) {
      if (text[position] != '-') return std::nullopt;
      continue;
    }
    const int value = hexValue(text[position]);
    if (value < 0) return std::nullopt;
    // An even digit fills the high half of its byte: "1B" gives 0x10, then 0x1B. The 32 positions
    // that are not hyphens fill the 16 bytes exactly.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
    ++digit;
  }
  return UUID(bytes);
}

std::string UUID::uuidString() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t index = 0; index < bytes_.size(); ++index) {
    // Counted in bytes here, two digits each: groups of 4, 2, 2, 2 and 6.
    if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
    text += digits[bytes_[index] >> 4];
    text += digits[bytes_[index] & 0x0F];
  }
  return text;
}

}  // namespace platform

std::size_t std::hash<platform::UUID>::operator()(const platform::UUID& uuid) const noexcept {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, uuid.bytes().data(), 8);
  std::memcpy(&low, uuid.bytes().data() + 8, 8);
  // The low half is multiplied before the XOR; otherwise every UUID with two equal halves would
  // combine to zero and collide.
  return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ull));
}
