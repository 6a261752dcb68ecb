#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tessaro::Base64 {

// Decodes standard-alphabet Base64 (RFC 4648), skipping every character outside the alphabet
// and '=' (so line breaks and spaces are harmless). No value when what remains is not whole
// four-character groups, or '=' appears anywhere but at the end of the last group.
std::optional<std::vector<std::uint8_t>> decodeIgnoringUnknownCharacters(std::string_view text);

}  // namespace tessaro::Base64
