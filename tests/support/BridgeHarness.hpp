#pragma once

#include <gmock/gmock.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "Platform/Runtime/Clock.hpp"
#include "TovinMacOSBridge/AppDelegate.hpp"
#include "tests/support/BridgeTestDoubles.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/RecordingTransport.hpp"
#include "tests/support/ScriptedOfflineASRManager.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace testing_support {

// The application delegate in-process on the simulated desktop: a temporary home, a main loop
// on its own thread with a manual clock, the real message broker over a recording transport,
// and recording doubles for every component. Replace a double before calling start() to inject another component.
class BridgeHarness {
 public:
  BridgeHarness();
  ~BridgeHarness();
  BridgeHarness(const BridgeHarness&) = delete;
  BridgeHarness& operator=(const BridgeHarness&) = delete;

  // Builds the delegate (on the loop); with `launch`, also finishes launching.
  void start(bool launch = true);

  // Delivers one message as the broker would, and waits until the loop has handled it.
  void receive(const tovin::Message& message);
  void receiveJson(const std::string& json);
  // Runs `work` on the main loop with the delegate and waits.
  template <typename F>
  auto onLoop(F work) {
    return loopThread.loop().sync([&] { return work(*delegate); });
  }
  void drain() { loopThread.drain(); }

  // What the bridge wrote to standard output.
  std::string output();
  std::vector<std::string> outputLines();
  // A bootstrap with this configuration (default: everything off).
  static tovin::Message bootstrapMessage(const tovin::BridgeConfig& config = {}, const std::string& sessionId = "s1");
  void bootstrap(const tovin::BridgeConfig& config = {});

  TemporaryHome home;
  platform::ManualClock clock;
  LoopThread loopThread{clock};
  platform::desktop::SimulatedDesktop desktop;
  std::shared_ptr<::testing::NiceMock<MockKeyboardManager>> keyboard;
  std::shared_ptr<::testing::NiceMock<MockContextGatherer>> gatherer;
  std::shared_ptr<::testing::NiceMock<MockSystemAudioManager>> audio;
  std::shared_ptr<RecordingChangeApplier> applier;
  std::shared_ptr<::testing::NiceMock<MockAudioRecorder>> recorder;
  std::shared_ptr<ScriptedOfflineASRManager> offline;
  std::shared_ptr<RecordingClipboard> clipboard;
  std::shared_ptr<::testing::NiceMock<MockSelectedTextReader>> selection;
  RecordingTransport* channel = nullptr;  // the broker's transport, owned by the delegate
  std::optional<std::string> channelInitializeFailure;
  std::shared_ptr<tovin::AppDelegate> delegate;
  std::atomic<int> terminationRequests{0};
  // Where the bridge's standard output goes when set before start(); output() and
  // outputLines() read only the harness's own buffer.
  std::ostream* outputStream = nullptr;

 private:
  std::ostringstream output_;  // written on the loop only
};

}  // namespace testing_support
