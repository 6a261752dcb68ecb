#include "TovinMacOSBridge/Messages/Environment.hpp"

#include "Platform/Runtime/Folders.hpp"

namespace tovin {

const std::string& Environment::socketPath() {
  static const std::string path = [] {
    const auto home = platform::folders::home().value_or(platform::folders::temporary());
    return (home / "Library/Application Support/Tovin/bridge.sock").string();
  }();
  return path;
}

}  // namespace tovin
