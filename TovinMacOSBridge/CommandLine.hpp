#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovin {

// The bridge executable's arguments. The main application starts the bridge without any; the
// only ones understood ask for the usage. They are read before anything else runs and reading
// them touches no file, so that a copy started by mistake (`TovinMacOSBridge --help`) never
// takes the socket path over from the bridge that serves it.
struct CommandLine {
  // The exit status when `arguments` (those after the program's name) say not to run the
  // bridge: 0 once the usage is on `out` for "--help" or "-h"; 2 once what is wrong and the
  // usage are on `error` for anything else. Nothing when there are none: run the bridge.
  static std::optional<int> handle(std::span<const std::string_view> arguments, std::ostream& out,
                                   std::ostream& error);
  // What the program is, its arguments, its files for the environment of this moment (computed
  // as the bridge computes them, without creating any) and the environment variables it reads.
  static std::string usage();
};

}  // namespace tovin
