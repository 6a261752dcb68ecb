#include <gtest/gtest.h>

#include <thread>

#include "Platform/Desktop/AXTreeBuilder.hpp"
#include "tests/support/SocketBridgeTest.hpp"

namespace context_update_end_to_end_tests {

namespace {

using namespace platform::desktop;
using namespace std::chrono_literals;
using namespace tovin;

// The bridge over its real Unix socket. The desktop's clock times only the simulated
// applications' slowness, so a test decides when a slow application answers.
class ContextUpdateEndToEndTest : public testing_support::SocketBridgeTest {
 protected:
  ContextUpdateEndToEndTest() {
    launch();
    bootstrap(bootstrapFrame());
  }

  // A front application whose window holds the focused text field.
  RunningApplication frontWithField(const std::string& name, const std::string& bundleId, AXNode field) {
    auto application = desktop.launchApplication(name, bundleId);
    desktop.simulatedWorkspace().activate(application.processIdentifier);
    AXTree(desktop.simulatedAccessibility(), application.processIdentifier, AXNode("AXWindow").child(field.focused()),
           desktop.simulatedAccessibility().registerApplication(application.processIdentifier));
    return application;
  }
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

}  // namespace context_update_end_to_end_tests
