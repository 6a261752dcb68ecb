#pragma once

#include <memory>

#include "Platform/Desktop/Desktop.hpp"
#include "Platform/Desktop/PulseDesktop.hpp"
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

  // The bridge executable: the simulated desktop, with the real microphone and output volume
  // when a sound server answers (see soundServerDesktop()).
  static int main();

  // How long the executable waits at start for a sound server to answer.
  static constexpr platform::Duration kSoundServerTimeout = std::chrono::seconds(2);
  // `base` with the audio of the sound server the environment names (PULSE_SERVER, else the
  // user's own), or nothing when none answers within kSoundServerTimeout. Logs the choice.
  static std::unique_ptr<platform::desktop::PulseDesktop> soundServerDesktop(platform::desktop::Desktop& base);

 private:
  platform::MainLoop& loop_;
  std::shared_ptr<AppDelegate> appDelegate_;
  bool terminating_ = false;
};

}  // namespace tovin
