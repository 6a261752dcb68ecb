#include "TovinMacOSBridge/TovinMacOSBridgeApp.hpp"

#include <csignal>
#include <iostream>

#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

TovinMacOSBridgeApp::TovinMacOSBridgeApp(platform::MainLoop& loop, platform::desktop::Desktop& desktop) : loop_(loop) {
  AppDelegate::Options options;
  options.output = &std::cout;
  options.terminateApplication = [this] { terminate(); };
  appDelegate_ = AppDelegate::create(loop, desktop, AppComponents::standard(loop, desktop), std::move(options));
}

// The delegate (with its signal sources and background jobs) ends here, while the loop and the
// desktop it uses still exist.
TovinMacOSBridgeApp::~TovinMacOSBridgeApp() = default;

int TovinMacOSBridgeApp::run() {
  std::weak_ptr<AppDelegate> weak = appDelegate_;
  loop_.post([weak] {
    if (auto delegate = weak.lock()) delegate->applicationDidFinishLaunching();
  });
  loop_.run();
  return 0;
}

void TovinMacOSBridgeApp::terminate() {
  if (terminating_) return;
  terminating_ = true;
  appDelegate_->applicationWillTerminate();
  std::cout.flush();
  loop_.stop();
}

int TovinMacOSBridgeApp::main() {
  // The parent reads our standard output and the log writes to standard error: if it closes
  // either pipe, a write must fail with EPIPE rather than kill the bridge.
  std::signal(SIGPIPE, SIG_IGN);
  // Shut-down in order: the application (its delegate and components, which cancel and join
  // their background jobs) goes first, then the loop, then the desktop they used.
  platform::desktop::SimulatedDesktop simulated;
  const auto withSoundServer = soundServerDesktop(simulated);
  platform::desktop::Desktop& desktop = withSoundServer ? static_cast<platform::desktop::Desktop&>(*withSoundServer)
                                                        : simulated;
  platform::MainLoop loop;
  TovinMacOSBridgeApp app(loop, desktop);
  return app.run();
}

std::unique_ptr<platform::desktop::PulseDesktop> TovinMacOSBridgeApp::soundServerDesktop(
    platform::desktop::Desktop& base) {
  auto& logger = TovinLogger::shared();
  try {
    auto connection = platform::desktop::PulseConnection::connect(std::nullopt, kSoundServerTimeout);
    logger.info("Audio: using the sound server (" + connection->serverDescription() +
                ") for the microphone and the output volume");
    return std::make_unique<platform::desktop::PulseDesktop>(base, std::move(connection));
  } catch (const std::exception& error) {
    logger.info("Audio: " + std::string(error.what()) + "; the microphone and the output volume are simulated");
    return nullptr;
  }
}

}  // namespace tovin
