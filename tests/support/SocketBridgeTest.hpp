#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "Platform/Runtime/Clock.hpp"
#include "TovinMacOSBridge/AppComponents.hpp"
#include "TovinMacOSBridge/AppDelegate.hpp"
#include "TovinMacOSBridge/Messages/Message.hpp"
#include "TovinMacOSBridge/Types.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/ScriptedOfflineASRManager.hpp"
#include "tests/support/SocketClient.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace testing_support {

// The bridge in-process with its standard components on a simulated desktop, talked to over
// its real Unix socket as the main application would. The desktop's clock is manual: it times
// the simulated applications' slowness, the context gatherer's time limits and the simulated
// microphone, so a test decides when those move. The offline manager is a scripted one unless a test puts another into
// `components` before launch().
class SocketBridgeTest : public ::testing::Test {
 protected:
  SocketBridgeTest();
  // shutdown().
  ~SocketBridgeTest() override;

  // Builds the delegate from `components`, finishes launching and connects `client` once the
  // readiness line is out.
  void launch();
  // Sends `frame` (a bootstrap) and waits for its acknowledgement.
  void bootstrap(const std::string& frame);
  // A bootstrap frame with no shortcuts and the given switches.
  static std::string bootstrapFrame(bool correctionsEnabled = false, bool muteBackgroundAudio = false,
                                    bool offlineModeEnabled = false);

  // Ends the bridge as termination does: the client goes, the delegate terminates and is
  // dropped on the loop (then `onLoop`, when given, runs there too), and the call returns once
  // the delegate is gone (a job or paste may hold it until the loop's next turn). Idempotent.
  void shutdown(const std::function<void()>& onLoop = {});

  std::string socketPath() const { return (home.path() / "bridge.sock").string(); }

  // The frames up to and including the first of `type` (all that came when none did).
  std::vector<std::string> framesUntil(tovin::MessageType type);
  // The next frame of `type`, skipping others.
  std::optional<std::string> next(tovin::MessageType type);
  static bool anyOfType(const std::vector<std::string>& frames, tovin::MessageType type);

  TemporaryHome home;
  platform::ManualClock desktopClock;
  platform::desktop::SimulatedDesktop desktop{desktopClock};
  LoopThread main;
  std::ostringstream output;  // main loop only
  std::shared_ptr<ScriptedOfflineASRManager> offline = std::make_shared<ScriptedOfflineASRManager>();
  // What launch() builds the delegate from: the standard components over the socket at
  // socketPath(), with `offline` as the offline manager.
  tovin::AppComponents components;
  tovin::AppDelegate::Options options;
  std::shared_ptr<tovin::AppDelegate> delegate;
  std::optional<SocketClient> client;
};

}  // namespace testing_support
