#pragma once

#include <string>
#include <vector>

#include "TovinMacOSBridge/Types.hpp"

namespace tovin {

// How the keyboard manager asks the application delegate for push-to-talk transitions and
// passes on the other shortcut requests. Called on the main thread only. `activeKeys` are the
// web key names of the keys that triggered the request.
class KeyboardEventDelegate {
 public:
  virtual ~KeyboardEventDelegate() = default;

  virtual void keyboardManagerDidRequestStart(const std::vector<std::string>& activeKeys) = 0;
  // `hard` ends push-to-talk at once (inactive); otherwise it is left to finalize.
  virtual void keyboardManagerDidRequestStop(bool hard, const std::vector<std::string>& activeKeys) = 0;
  virtual void keyboardManagerDidRequestCancel(const std::vector<std::string>& activeKeys) = 0;
  virtual void keyboardManagerDidRequestLock(const std::vector<std::string>& activeKeys) = 0;
  virtual PTTState currentPttState() const = 0;
  virtual void keyboardManagerDidRequestCorrection() = 0;
  virtual void keyboardManagerDidFail(const std::string& error) = 0;
  virtual void keyboardManagerDidRequestPasteLast() = 0;
  // `timestamp`: milliseconds since 1970, with fraction.
  virtual void keyboardManagerDidDetectKeyDown(const std::string& key, double timestamp) = 0;
};

}  // namespace tovin
