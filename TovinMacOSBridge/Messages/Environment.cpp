/*
 * Derives the socket path from the home folder, afresh at each call or once into a function-local
 * static, whose initialisation is thread-safe.
 */
#include "TovinMacOSBridge/Messages/Environment.hpp"

#include "Platform/Runtime/Folders.hpp"

namespace tovin {

const std::string& Environment::socketPath() {
  static const std::string path = currentSocketPath();
  return path;
}

std::string Environment::currentSocketPath() {
  const auto home = platform::folders::home().value_or(platform::folders::temporary());
  return (home / "Library/Application Support/Tovin/bridge.sock").string();
}

}  // namespace tovin
