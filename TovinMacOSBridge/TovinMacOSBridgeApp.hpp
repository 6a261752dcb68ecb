#pragma once

#include <memory>

#include "Platform/Desktop/Desktop.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "TovinMacOSBridge/AppDelegate.hpp"

namespace tovin {

// The process entry: an application without windows. It builds the one application delegate,
// tells it when launching has finished, runs the main loop on the calling thread, and on a
// termination request lets the delegate shut down before the loop ends.
class TovinMacOSBridgeApp {
 public:
  TovinMacOSBridgeApp(platform::MainLoop& loop, platform::desktop::Desktop& desktop);
  ~TovinMacOSBridgeApp();

  // Runs until terminate(); returns the process's exit status.
  int run();
  // Main loop: applicationWillTerminate(), then the loop ends.
  void terminate();

  // The bridge executable on the simulated desktop.
  static int main();

 private:
  platform::MainLoop& loop_;
  std::shared_ptr<AppDelegate> appDelegate_;
  bool terminating_ = false;
};

}  // namespace tovin
