#pragma once

#include <string>

#include "Platform/Runtime/Coroutines.hpp"

namespace tovin {

// What the message dispatcher uses of the process's clipboard. Main loop only.
class IClipboard {
 public:
  virtual ~IClipboard() = default;

  // When true, the bridge's own clipboard contents are marked for clipboard managers and the
  // user's previous clipboard is put back afterwards.
  virtual bool avoidHistory() const = 0;
  virtual void setAvoidHistory(bool avoidHistory) = 0;

  // Puts `text` on the clipboard (honouring avoidHistory). Failures are logged by the
  // clipboard; nothing is reported to the caller.
  virtual platform::Awaitable<void> copy(std::string text) = 0;
};

}  // namespace tovin
