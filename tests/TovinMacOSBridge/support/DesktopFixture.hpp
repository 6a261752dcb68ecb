#pragma once

#include <string>

#include "Platform/Desktop/AXTreeBuilder.hpp"
#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace testing_support {

// A simulated desktop with a main loop, a logger writing to a temporary file, and helpers to
// put an application with an Accessibility tree in front.
class DesktopFixture {
 public:
  explicit DesktopFixture(platform::Clock& clock = platform::Clock::system()) : desktop(clock) {}

  platform::desktop::SimulatedAccessibility& ax() { return desktop.simulatedAccessibility(); }

  // Launches an application and brings it to the front.
  platform::desktop::RunningApplication front(const std::string& name, std::optional<std::string> bundleId) {
    auto application = desktop.launchApplication(name, std::move(bundleId));
    desktop.simulatedWorkspace().activate(application.processIdentifier);
    return application;
  }

  // Builds `window` under the application's element.
  platform::desktop::AXTree tree(const platform::desktop::RunningApplication& application,
                                 const platform::desktop::AXNode& window) {
    return platform::desktop::AXTree(ax(), application.processIdentifier, window,
                                     ax().registerApplication(application.processIdentifier));
  }

  std::string log() { return readFile(folder.path() / "bridge.log"); }

  TemporaryFolder folder;
  tovin::TovinLogger logger{folder.path() / "bridge.log"};
  platform::desktop::SimulatedDesktop desktop;
  LoopThread main;
};

}  // namespace testing_support
