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
  platform::MainLoop loop;
  platform::desktop::SimulatedDesktop desktop;
  int status = 0;
  {
    TovinMacOSBridgeApp app(loop, desktop);
    status = app.run();
  }
  return status;
}

}  // namespace tovin
