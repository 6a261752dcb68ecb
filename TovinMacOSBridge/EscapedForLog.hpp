#pragma once

#include <string>
#include <string_view>

namespace tovin {

// `text` as it may enter the bridge log when it comes from outside the bridge (the main
// application's frames and the names, versions and shortcuts inside them, other applications'
// texts, error texts that quote them): every control character is written as an escape, so
// such a text can neither end a log entry early and forge the next one, nor hide in it.
// Backslashes are doubled, so an escape in the log always stands for a control character.
//   "a\nb" -> "a\\nb"   NUL -> "\\0"   ESC -> "\\x1B"   U+0085 -> "\\u{0085}"
std::string escapedForLog(std::string_view text);

}  // namespace tovin
