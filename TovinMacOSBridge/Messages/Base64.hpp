#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovin {

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks), as audio travels on the wire.
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(const void* data, std::size_t size);

// Strict decoding: nothing unless `text` is canonical Base64 (length a multiple of 4, only the
// standard alphabet, padding only at the end, unused trailing bits zero; no whitespace).
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace tovin
