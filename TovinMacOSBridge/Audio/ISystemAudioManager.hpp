#pragma once

#include "Platform/Runtime/Clock.hpp"

namespace tovin {

// Background-audio muting of the default output device. mute() and unmute() return at once and
// work on the manager's own serial queue; failures are logged by the manager.
class ISystemAudioManager {
 public:
  virtual ~ISystemAudioManager() = default;

  // Fades the output to silence (or mutes it) and remembers that it did.
  virtual void mute() = 0;
  // Restores what this manager muted; nothing when it muted nothing.
  virtual void unmute() = 0;
  // Waits until the work queued so far has finished, at most `timeout`; false on time-out.
  // Used at termination, so that an unmute is not cut off by the process exit.
  virtual bool waitUntilIdle(platform::Duration timeout) = 0;
};

}  // namespace tovin
