#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "Platform/Desktop/AXTreeBuilder.hpp"
#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "TovinMacOSBridge/AppComponents.hpp"
#include "TovinMacOSBridge/AppDelegate.hpp"
#include "TovinMacOSBridge/Messages/UnixSocketTransport.hpp"
#include "TovinMacOSBridge/Types.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/ScriptedOfflineASRManager.hpp"
#include "tests/support/SocketClient.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

using namespace platform::desktop;
using namespace std::chrono_literals;
using namespace tovin;
using testing_support::SocketClient;

constexpr const char* bootstrapFrame =
    R"({"type":"bootstrap","payload":{"timestamp":"t","sessionId":"s1","version":"2.0","config":{"deepContext":false,)"
    R"("shortcuts":[],"lockShortcuts":[],"pasteLastShortcut":"","cancelShortcut":"","correctionsEnabled":false,)"
    R"("avoidClipboardHistory":true,"muteBackgroundAudio":false,"fileTaggingEnabled":false,"offlineModeEnabled":false}}})";

// The bridge in-process with its standard components on a simulated desktop, talked to over its
// real Unix socket as the main application would. The desktop's clock times only the simulated
// applications' slowness, so a test decides when a slow application answers.
class ContextUpdateEndToEndTest : public ::testing::Test {
 protected:
  ContextUpdateEndToEndTest() {
    auto components = AppComponents::standard(main.loop(), desktop);
    components.transport = [this] { return std::make_unique<UnixSocketTransport>(main.loop(), socketPath()); };
    components.offlineASRManager = offline;
    AppDelegate::Options options;
    options.output = &output;
    options.terminateApplication = [] {};
    main.loop().sync([&] {
      delegate = AppDelegate::create(main.loop(), desktop, std::move(components), options);
      delegate->applicationDidFinishLaunching();
    });
    // The socket serves once the readiness line is out.
    EXPECT_TRUE(testing_support::eventually([&] {
      return main.loop().sync([&] { return output.str().find("<||READY||>\n") != std::string::npos; });
    }));
    client.emplace(socketPath());
    client->sendFrame(bootstrapFrame);
    EXPECT_TRUE(next(MessageType::bootstrapAck));
  }

  ~ContextUpdateEndToEndTest() override {
    client.reset();
    std::weak_ptr<AppDelegate> weak = delegate;
    main.loop().sync([&] {
      delegate->applicationWillTerminate();
      delegate.reset();
    });
    // Termination joined the background jobs; a paste still waiting on the loop may hold the
    // delegate until its next turn.
    testing_support::eventually([&] { return weak.expired(); });
  }

  std::string socketPath() const { return (home.path() / "bridge.sock").string(); }

  // The frames up to and including the first of `type`.
  std::vector<std::string> framesUntil(MessageType type) {
    std::vector<std::string> frames;
    while (auto frame = client->readFrame()) {
      frames.push_back(*frame);
      if (decodeMessage(*frame).type == type) break;
    }
    return frames;
  }
  std::optional<std::string> next(MessageType type) {
    auto frames = framesUntil(type);
    if (frames.empty() || decodeMessage(frames.back()).type != type) return std::nullopt;
    return frames.back();
  }
  static bool anyOfType(const std::vector<std::string>& frames, MessageType type) {
    return std::any_of(frames.begin(), frames.end(), [&](const std::string& frame) { return decodeMessage(frame).type == type; });
  }

  // A front application whose window holds the focused text field.
  RunningApplication frontWithField(const std::string& name, const std::string& bundleId, AXNode field) {
    auto application = desktop.launchApplication(name, bundleId);
    desktop.simulatedWorkspace().activate(application.processIdentifier);
    AXTree(desktop.simulatedAccessibility(), application.processIdentifier, AXNode("AXWindow").child(field.focused()),
           desktop.simulatedAccessibility().registerApplication(application.processIdentifier));
    return application;
  }

  testing_support::TemporaryHome home;
  platform::ManualClock desktopClock;
  SimulatedDesktop desktop{desktopClock};
  testing_support::LoopThread main;
  std::ostringstream output;  // main loop only
  std::shared_ptr<testing_support::ScriptedOfflineASRManager> offline =
      std::make_shared<testing_support::ScriptedOfflineASRManager>();
  std::shared_ptr<AppDelegate> delegate;
  std::optional<SocketClient> client;
};

}  // namespace

TEST_F(ContextUpdateEndToEndTest, PushToTalkIsFollowedByTheContextOfTheFocusedField) {
  frontWithField("TextEdit", "com.apple.TextEdit",
                 AXNode("AXTextArea").attribute(ax::roleDescription, "text entry area").text("Hello wide world").selection({6, 4}));
  client->sendFrame(R"({"type":"push_to_talk_start_request"})");
  const auto frames = framesUntil(MessageType::contextUpdate);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(decodeMessage(frames[frames.size() - 2]).type, MessageType::pttStart);
  EXPECT_EQ(frames.back(),
            R"({"type":"context_update","payload":{"activeApplication":"TextEdit","activeApplicationBundleId":"com.apple.TextEdit",)"
            R"("textFieldContent":"Hello wide world","selectionStart":6,"selectionEnd":10,"canPaste":true,)"
            R"("focusedElementDescription":"AXTextArea | text entry area"}})");
}

TEST_F(ContextUpdateEndToEndTest, ABrowserContextNamesThePageHost) {
  const auto safari = desktop.launchApplication("Safari", "com.apple.Safari");
  desktop.simulatedWorkspace().activate(safari.processIdentifier);
  AXTree(desktop.simulatedAccessibility(), safari.processIdentifier,
         AXNode("AXWindow").child(AXNode("AXWebArea").attribute(ax::url, AXURL{"https://www.example.org/docs"}).child(
             AXNode("AXTextField").text("query").caret(5).focused())),
         desktop.simulatedAccessibility().registerApplication(safari.processIdentifier));
  client->sendFrame(R"({"type":"push_to_talk_start_request"})");
  EXPECT_EQ(next(MessageType::contextUpdate),
            R"({"type":"context_update","payload":{"activeApplication":"Safari: example.org","activeApplicationBundleId":"com.apple.Safari",)"
            R"("textFieldContent":"query","selectionStart":5,"selectionEnd":5,"canPaste":true,"focusedElementDescription":"AXTextField"}})");
}

TEST_F(ContextUpdateEndToEndTest, AStopBeforeTheContextIsReadyMeansNoContextUpdate) {
  const auto editor = frontWithField("TextEdit", "com.apple.TextEdit", AXNode("AXTextArea").text("slow").caret(4));
  // The bridge checks the new front application's full-screen state on the main loop; let that
  // finish before the application turns slow.
  main.drain();
  desktop.simulatedAccessibility().setCallLatency(editor.processIdentifier, 1s);
  client->sendFrame(R"({"type":"push_to_talk_start_request"})");
  ASSERT_TRUE(next(MessageType::pttStart));
  // The gathering now waits for the slow application.
  ASSERT_TRUE(testing_support::eventually([&] { return desktopClock.pendingTimers() > 0; }));
  client->sendFrame(R"({"type":"push_to_talk_stop_request"})");
  auto frames = framesUntil(MessageType::pttStop);

  desktop.simulatedAccessibility().setCallLatency(editor.processIdentifier, platform::Duration::zero());
  desktopClock.advance(1s);
  // The late context is stored, but not sent.
  ASSERT_TRUE(testing_support::eventually([&] {
    return main.loop().sync([&] { return delegate->currentContext().has_value(); });
  }));
  EXPECT_EQ(main.loop().sync([&] { return delegate->currentContext()->textFieldContent; }), "slow");
  client->sendFrame(R"({"type":"heartbeat","payload":{"timestamp":"t","sessionId":"s1"}})");
  const auto rest = framesUntil(MessageType::heartbeatAck);
  frames.insert(frames.end(), rest.begin(), rest.end());
  EXPECT_TRUE(anyOfType(frames, MessageType::heartbeatAck));
  EXPECT_FALSE(anyOfType(frames, MessageType::contextUpdate));
  EXPECT_EQ(main.loop().sync([&] { return output.str(); }), "<||READY||>\nactive\nfinalizing\n");
}

// Long model work has workers of its own: downloads that would hold every worker of the short
// dictation work still leave the context gathering free to run.
TEST_F(ContextUpdateEndToEndTest, BlockedModelDownloadsDoNotDelayTheContext) {
  frontWithField("TextEdit", "com.apple.TextEdit", AXNode("AXTextArea").text("ready").caret(5));
  offline->holdDownloads();
  constexpr std::size_t downloads = 4;  // as many as the short-work pool has workers
  for (std::size_t i = 0; i < downloads; ++i) {
    client->sendFrame(R"({"type":"download_offline_model","payload":{"model":"parakeet","version":"v1",)"
                      R"("files":{"model.bin":"https://models.example.org/model.bin"}}})");
  }
  ASSERT_TRUE(testing_support::eventually([&] { return offline->urlDownloads().size() == downloads; }));
  client->sendFrame(R"({"type":"push_to_talk_start_request"})");
  const auto context = next(MessageType::contextUpdate);
  offline->releaseDownloads();
  ASSERT_TRUE(context);
  EXPECT_NE(context->find(R"("textFieldContent":"ready")"), std::string::npos) << *context;
}
