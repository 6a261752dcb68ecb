/*
 * Runs the application delegate against test doubles on a loop thread of its own. The constructor
 * makes the doubles, start hands them to the delegate, and receive pushes a message in through the
 * recording transport and drains the loop, so a test can check the doubles straight afterwards.
 * The delegate is created and released on the loop. Call start before receive, because the channel
 * is null until the transport factory has run.
 */
#include "tests/support/BridgeHarness.hpp"

#include <thread>

namespace testing_support {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

BridgeHarness::BridgeHarness()
    : keyboard(std::make_shared<NiceMock<MockKeyboardManager>>()),
      gatherer(std::make_shared<NiceMock<MockContextGatherer>>()),
      audio(std::make_shared<NiceMock<MockSystemAudioManager>>()),
      applier(std::make_shared<RecordingChangeApplier>()),
      recorder(std::make_shared<NiceMock<MockAudioRecorder>>()),
      offline(std::make_shared<ScriptedOfflineASRManager>()),
      clipboard(std::make_shared<RecordingClipboard>()),
      selection(std::make_shared<NiceMock<MockSelectedTextReader>>()) {
  // Defaults that keep the delegate from waiting: the audio manager reports idle at once, and a
  // context request gets a task that has already finished.
  ON_CALL(*audio, waitUntilIdle(_)).WillByDefault(Return(true));
  tovin::Context empty;
  empty.selectionStart = -1;
  empty.selectionEnd = -1;
  ON_CALL(*gatherer, getContext(_, _)).WillByDefault([empty](bool, bool) { return finishedContextTask(empty); });
}

BridgeHarness::~BridgeHarness() {
  // The delegate's signal sources and timers belong to the loop: release them while it runs.
  // Background jobs hold it for a moment while they report; wait for the last of them.
  std::weak_ptr<tovin::AppDelegate> weak = delegate;
  if (delegate) loopThread.loop().sync([&] { delegate.reset(); });
  // Bounded to 10000 sleeps of 1 ms, so a stuck job delays the test by ten seconds or a little
  // more instead of hanging it. Without a delegate the weak pointer is already expired and the
  // loop ends at once.
  for (int i = 0; i < 10000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BridgeHarness::start(bool launch) {
  tovin::AppComponents components;
  // The factories read the harness's members when they are called, while the offline manager,
  // clipboard and selection reader are taken here; either way a replacement has to be in place
  // before start.
  components.keyboardManager = [this] { return keyboard; };
  components.contextGatherer = [this] { return gatherer; };
  components.transport = [this] {
    auto made = std::make_unique<RecordingTransport>(loopThread.loop());
    made->initializeFailure = channelInitializeFailure;
    // Taken before the return gives ownership away; the harness keeps only this raw pointer.
    channel = made.get();
    return made;
  };
  components.audioManager = [this] { return audio; };
  components.changeApplier = [this](std::shared_ptr<tovin::IContextGatherer>) { return applier; };
  components.audioRecorder = [this] { return recorder; };
  components.offlineASRManager = offline;
  components.clipboard = clipboard;
  components.selectedTextReader = selection;
  tovin::AppDelegate::Options options;
  options.output = outputStream ? outputStream : &output_;
  options.terminateApplication = [this] { ++terminationRequests; };
  // sync blocks until the work is done, so capturing the locals by reference is fine.
  loopThread.loop().sync([&] {
    delegate = tovin::AppDelegate::create(loopThread.loop(), desktop, std::move(components), options);
    if (launch) delegate->applicationDidFinishLaunching();
  });
  drain();
}

void BridgeHarness::receive(const tovin::Message& message) {
  channel->deliver(message);
  drain();
}

void BridgeHarness::receiveJson(const std::string& json) { receive(tovin::decodeMessage(json)); }

std::string BridgeHarness::output() {
  // Read on the loop because the loop writes the stream; reading it from the test's thread would
  // be a data race.
  return loopThread.loop().sync([&] { return output_.str(); });
}

std::vector<std::string> BridgeHarness::outputLines() {
  std::vector<std::string> lines;
  std::istringstream in(output());
  // A last line without a line break counts too: "a\nb" gives "a" and "b", and empty output gives
  // no lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

tovin::Message BridgeHarness::bootstrapMessage(const tovin::BridgeConfig& config, const std::string& sessionId) {
  return tovin::Message{tovin::MessageType::bootstrap, std::nullopt,
                        tovin::BootstrapPayload{"2025-01-01T00:00:00Z", sessionId, "1.0", config}};
}

void BridgeHarness::bootstrap(const tovin::BridgeConfig& config) { receive(bootstrapMessage(config)); }

}  // namespace testing_support
