#include "TovinMacOSBridge/TovinMacOSBridgeApp.hpp"

#include <csignal>
#include <iostream>

#include "Platform/Desktop/SimulatedDesktop.hpp"

namespace tovin {

TovinMacOSBridgeApp::TovinMacOSBridgeApp(platform::MainLoop& loop, platform::desktop::Desktop& desktop) : loop_(loop) {
  AppDelegate::Options options;
  options.output = &std::cout;
  options.terminateApplication = [this] { terminate(); };
  appDelegate_ = AppDelegate::create(loop, desktop, AppComponents::standard(loop, desktop), std::move(options));
}

// The delegate's signal sources belong to the loop, which outlives this object.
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
  // Never destroyed, like the shared pool and the logger: background jobs (a context gathering,
  // a download) may still run on the pool's workers while the process exits, and they use the
  // desktop and the loop.
  static auto* loop = new platform::MainLoop();
  static auto* desktop = new platform::desktop::SimulatedDesktop();
  TovinMacOSBridgeApp app(*loop, *desktop);
  return app.run();
}

}  // namespace tovin
