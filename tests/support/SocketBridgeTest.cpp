/*
 * Runs the bridge's delegate inside the test process and talks to it over a real Unix socket. The
 * constructor fills in the components and options, launch() builds the delegate from them and
 * connects the client, and bootstrap() and the frame readers then work through that client. The
 * delegate is created, used and dropped on the main loop, which the test's thread enters through
 * sync(). shutdown() undoes launch() and also runs from the destructor.
 */
#include "tests/support/SocketBridgeTest.hpp"

#include <algorithm>

#include "TovinMacOSBridge/Messages/UnixSocketTransport.hpp"

namespace testing_support {

using namespace tovin;

SocketBridgeTest::SocketBridgeTest() {
  // The gatherer's time limits run on the desktop's clock too: a browser's page host is never
  // given up for lost because the machine is busy.
  components = AppComponents::standard(main.loop(), desktop, &desktopClock);
  components.transport = [this] { return std::make_unique<UnixSocketTransport>(main.loop(), socketPath()); };
  components.offlineASRManager = offline;
  options.output = &output;
  options.terminateApplication = [] {};
}

SocketBridgeTest::~SocketBridgeTest() { shutdown(); }

void SocketBridgeTest::launch() {
  main.loop().sync([&] {
    // The components are moved out here, so a test's changes to them count only when made before
    // this point.
    delegate = AppDelegate::create(main.loop(), desktop, std::move(components), options);
    delegate->applicationDidFinishLaunching();
  });
  // The socket serves once the readiness line is out.
  ASSERT_TRUE(eventually([&] {
    return main.loop().sync([&] { return output.str().find("<||READY||>\n") != std::string::npos; });
  }));
  client.emplace(socketPath());
}

void SocketBridgeTest::bootstrap(const std::string& frame) {
  client->sendFrame(frame);
  // next() drops the frames that arrive ahead of the acknowledgement; a test that needs them has
  // to call framesUntil() itself.
  ASSERT_TRUE(next(MessageType::bootstrapAck));
}

std::string SocketBridgeTest::bootstrapFrame(bool correctionsEnabled, bool muteBackgroundAudio,
                                             bool offlineModeEnabled) {
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  return std::string(R"({"type":"bootstrap","payload":{"timestamp":"t","sessionId":"s1","version":"2.0","config":{)") +
         R"("deepContext":false,"shortcuts":[],"lockShortcuts":[],"pasteLastShortcut":"","cancelShortcut":"",)" +
         R"("correctionsEnabled":)" + flag(correctionsEnabled) + R"(,"avoidClipboardHistory":true,)" +
         R"("muteBackgroundAudio":)" + flag(muteBackgroundAudio) + R"(,"fileTaggingEnabled":false,)" +
         R"("offlineModeEnabled":)" + flag(offlineModeEnabled) + "}}}";
}

void SocketBridgeTest::shutdown(const std::function<void()>& onLoop) {
  client.reset();
  // With no delegate left this pointer is empty and counts as expired, so a second call, such as
  // the destructor's after a test's own, returns without waiting.
  std::weak_ptr<AppDelegate> weak = delegate;
  if (delegate) {
    main.loop().sync([&] {
      delegate->applicationWillTerminate();
      delegate.reset();
      if (onLoop) onLoop();
    });
  }
  // Termination joined the background jobs; a paste still waiting on the loop may hold the
  // delegate until its next turn.
  eventually([&] { return weak.expired(); });
}

std::vector<std::string> SocketBridgeTest::framesUntil(MessageType type) {
  std::vector<std::string> frames;
  while (auto frame = client->readFrame()) {
    frames.push_back(*frame);
    if (decodeMessage(*frame).type == type) break;
  }
  return frames;
}

std::optional<std::string> SocketBridgeTest::next(MessageType type) {
  auto frames = framesUntil(type);
  // framesUntil() also returns what came when `type` never did, so the last frame has to be
  // checked.
  if (frames.empty() || decodeMessage(frames.back()).type != type) return std::nullopt;
  return frames.back();
}

bool SocketBridgeTest::anyOfType(const std::vector<std::string>& frames, MessageType type) {
  return std::any_of(frames.begin(), frames.end(),
                     [&](const std::string& frame) { return decodeMessage(frame).type == type; });
}

}  // namespace testing_support
