#pragma once

#include <string>

namespace tovin {

// Fixed facts of the bridge's surroundings.
struct Environment {
  // ~/Library/Application Support/Tovin/bridge.sock, computed once per process from the home
  // of that moment (HOME, else the password database; the temporary folder when neither).
  static const std::string& socketPath();
  // The same path from the home of this moment, computed at each call.
  static std::string currentSocketPath();
};

}  // namespace tovin
