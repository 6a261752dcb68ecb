#include <iostream>
#include <string_view>
#include <vector>

#include "TovinMacOSBridge/CommandLine.hpp"
#include "TovinMacOSBridge/TovinMacOSBridgeApp.hpp"

int main(int argc, char** argv) {
  // First of all: a bridge started with arguments must exit before it touches the socket or
  // the log of a bridge that may be running.
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  if (const auto status = tovin::CommandLine::handle(arguments, std::cout, std::cerr)) return *status;
  return tovin::TovinMacOSBridgeApp::main();
}
