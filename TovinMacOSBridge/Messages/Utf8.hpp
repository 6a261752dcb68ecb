#pragma once

#include <string_view>

namespace tovin {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence. ASCII runs are checked 32 bytes at a time.
bool isValidUtf8(std::string_view bytes);

}  // namespace tovin
