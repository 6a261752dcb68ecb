/*
 * Tests MessageBroker twice: over a RecordingTransport, where the test plays the socket, and over
 * a real UnixSocketTransport with a client. Incoming text is decoded when the transport hands it
 * in, and the message is delivered in a later turn of the loop to whichever handler is installed
 * by then. Outgoing messages are encoded first and published only if that succeeds. Because
 * delivery is queued, the tests drain the loop or poll before they look at results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "TovinMacOSBridge/Messages/Environment.hpp"
#include "TovinMacOSBridge/Messages/MessageBroker.hpp"
#include "TovinMacOSBridge/Messages/UnixSocketTransport.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/SocketClient.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace message_broker_tests {

using namespace tovin;
using platform::LogLevel;
using testing::ElementsAre;
using testing_support::eventually;
using testing_support::LoopThread;
using testing_support::SocketClient;
using testing_support::SystemLogCapture;
using testing_support::TemporaryHome;
namespace fs = std::filesystem;

namespace {

// Records what the broker publishes and lets the test hand texts in as the socket would.
class RecordingTransport final : public MessageTransport {
 public:
  // Throws when `failure` is set, which stands for a listener that cannot start.
  void initialize() override {
    if (failure) throw std::runtime_error(*failure);
  }
  void subscribe(std::function<void(std::string)> installed) override { handler = std::move(installed); }
  void publish(std::string_view message) override { published.emplace_back(message); }
  void publishAsync(std::string_view message) override { publish(message); }
  void disconnect() override { ++disconnects; }

  std::optional<std::string> failure;
  std::function<void(std::string)> handler;
  std::vector<std::string> published;
  int disconnects = 0;
};

const std::string heartbeat = R"({"type":"heartbeat","payload":{"timestamp":"1","sessionId":"s"}})";
const std::string copy = R"({"type":"copy","payload":"second"})";

class MessageBrokerTest : public testing::Test {
 protected:
  MessageBrokerTest() {
    auto owned = std::make_unique<RecordingTransport>();
    // The broker takes ownership, so this raw pointer is only good while the broker lives. The
    // test keeps it to reach the recorded data.
    transport = owned.get();
    broker = std::make_unique<MessageBroker>(std::move(owned), loopThread.loop());
  }

  // Hands `text` in as one frame from the transport, on the loop.
  void receive(const std::string& text) {
    // sync returns once the text has been handed in, not once the message is delivered; callers
    // need loopThread.drain() before checking results.
    loopThread.loop().sync([&] { transport->handler(text); });
  }

  TemporaryHome home;
  SystemLogCapture logs;
  // Declared before the broker, so it is destroyed after it: the broker holds on to this loop.
  LoopThread loopThread;
  RecordingTransport* transport = nullptr;
  std::unique_ptr<MessageBroker> broker;
  std::vector<Message> delivered;  // loop thread only
};

}  // namespace

// Two kinds of bad frame surround a good one: "hello" is not JSON, while the state_sync frame
// parses but carries a pttState that does not fit. Neither may stop the heartbeat between them.
TEST_F(MessageBrokerTest, UndecodableFrameIsLoggedAndTheNextIsDelivered) {
  broker->initialize();
  loopThread.loop().sync([&] { broker->setMessageHandler([&](const Message& m) { delivered.push_back(m); }); });
  receive("hello");
  receive(heartbeat);
  receive(R"({"type":"state_sync","payload":{"pttState":"ACTIVE"}})");
  loopThread.drain();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].type, MessageType::heartbeat);
  // The frame, then why it was refused: the parse error, or the field that does not fit.
  EXPECT_EQ(logs.messagesContaining("Unable to decode message: hello (Message cannot be decoded: ").size(), 1u);
  EXPECT_TRUE(logs.contains(LogLevel::error, R"(Unable to decode message: {"type":"state_sync")"));
  EXPECT_EQ(logs.messagesContaining(R"(}} (Message cannot be decoded: "message.payload.pttState")").size(), 1u);
  EXPECT_TRUE(transport->published.empty());  // nothing is answered
}

// A peer's frame cannot end its log entry early and forge the next one, nor hide bytes in it.
TEST_F(MessageBrokerTest, AnUndecodableFramesControlCharactersAreEscapedInItsLogEntry) {
  broker->initialize();
  // The explicit length of 63 keeps the NUL and the escape byte after "forged"; without it the
  // string would end at the NUL.
  receive(std::string("hello\n2026-01-01T00:00:00Z [INFO] [AppDelegate.cpp:1]: forged\0\x1b", 63));
  loopThread.drain();
  const auto lines = logs.messagesContaining("Unable to decode message: hello");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::HasSubstr("Unable to decode message: hello\\n2026-01-01T00:00:00Z [INFO] "
                                            "[AppDelegate.cpp:1]: forged\\0\\x1B (Message cannot be decoded: "));
  // Searches for the raw bytes, again with an explicit length so that the NUL is among them.
  EXPECT_EQ(lines[0].find_first_of(std::string("\n\0\x1b", 3)), std::string::npos);
}

TEST_F(MessageBrokerTest, LargeUndecodableFrameIsLoggedAsAPrefixAndItsLength) {
  broker->initialize();
  // Two-byte characters throughout, so that the cut has to fall between characters.
  std::string large = "[";
  while (large.size() < 3 * 1024 * 1024) large += "\xC3\xA9";
  // The text is now 3145729 bytes: one for "[" and two for each character. Characters therefore
  // start at odd offsets, and a cut at an even offset would split one.
  receive(large);
  loopThread.drain();
  const auto lines = logs.messagesContaining("Unable to decode message: [");
  ASSERT_EQ(lines.size(), 1u);
  // The limit covers the whole entry, so the 3 MiB frame must not be copied into the log in full.
  EXPECT_LT(lines[0].size(), 2048u);
  EXPECT_THAT(lines[0],
              testing::HasSubstr("... (" + std::to_string(large.size()) + " bytes) (Message cannot be decoded: "));
  EXPECT_THAT(lines[0], testing::HasSubstr("\xC3\xA9\xC3\xA9..."));
}

// Checks that a handler is not captured when a frame is decoded. A message that meets no handler
// at delivery is dropped, not kept for a later one: the heartbeat does not show up in `calls`.
TEST_F(MessageBrokerTest, HandlerIsLookedUpAtDelivery) {
  broker->initialize();
  receive(heartbeat);  // decoded, then dropped: no handler yet
  loopThread.drain();
  std::vector<std::string> calls;
  // Running everything inside one sync keeps the loop busy, so the queued delivery cannot run
  // until both handlers have been set.
  loopThread.loop().sync([&] {
    transport->handler(copy);  // delivery queued with the first handler installed...
    broker->setMessageHandler([&](const Message&) { calls.push_back("old"); });
    broker->setMessageHandler([&](const Message& m) { calls.push_back("new:" + *m.payloadAs<std::string>()); });
  });
  loopThread.drain();
  EXPECT_THAT(calls, ElementsAre("new:second"));  // ...but the one present at delivery gets it
}

TEST_F(MessageBrokerTest, EachMessageIsDeliveredInItsOwnTurnInOrder) {
  broker->initialize();
  std::vector<std::string> events;
  // Both deliveries are queued before either runs. The task posted while the heartbeat is handled
  // therefore lands behind "copy", which gives the expected order.
  loopThread.loop().sync([&] {
    broker->setMessageHandler([&](const Message& m) {
      events.push_back(std::string(rawValue(m.type)));
      if (m.type == MessageType::heartbeat) loopThread.loop().post([&] { events.push_back("turn after heartbeat"); });
    });
    transport->handler(heartbeat);
    transport->handler(copy);
  });
  loopThread.drain();
  EXPECT_THAT(events, ElementsAre("heartbeat", "copy", "turn after heartbeat"));
}

TEST_F(MessageBrokerTest, FailedInitializeSubscribesNothing) {
  transport->failure = "listener failed";
  // The exception reaches the caller, and the empty handler shows that subscribe was not called
  // after the failure.
  EXPECT_THROW(broker->initialize(), std::runtime_error);
  EXPECT_FALSE(transport->handler);
}

TEST_F(MessageBrokerTest, DeliveriesAfterTheBrokerIsGoneAreIgnored) {
  broker->initialize();
  loopThread.loop().sync([&] { broker->setMessageHandler([&](const Message& m) { delivered.push_back(m); }); });
  // A copy of the callable, needed because the recorded one belongs to a transport that the broker
  // owns.
  auto handler = transport->handler;  // the transport outlives the broker here
  // Covers both cases in one turn: a delivery queued while the broker exists but due after it is
  // gone, and a frame handed in after its destruction.
  loopThread.loop().sync([&] {
    handler(heartbeat);
    broker.reset();
    handler(heartbeat);
  });
  loopThread.drain();
  EXPECT_TRUE(delivered.empty());
}

TEST_F(MessageBrokerTest, SendEncodesOrFailsWithoutSending) {
  broker->sendMessage({MessageType::pasteAck, std::nullopt, PasteAckPayload{true, 12.5}});
  EXPECT_THAT(transport->published, ElementsAre(R"({"type":"paste_ack","payload":{"success":true,"timestamp":12.5}})"));

  // NaN has no JSON form, so encoding has to throw before anything is published.
  const Message chunk{MessageType::audioChunk, std::nullopt, AudioChunkPayload{"", 16000, 1, std::nan("")}};
  try {
    broker->sendMessage(chunk);
    ADD_FAILURE() << "non-finite number sent";
  } catch (const MessageCodingError& error) {
    EXPECT_EQ(error.kind(), MessageCodingErrorCase::nonFiniteNumber);
  }
  // Still just the paste_ack from above.
  EXPECT_EQ(transport->published.size(), 1u);
  // Malformed UTF-8 from elsewhere (an error text) is repaired, not a reason to drop the message.
  broker->sendMessage({MessageType::error, std::nullopt, std::string("\xff")});
  // The lone FF byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(transport->published.back(), "{\"type\":\"error\",\"payload\":\"\xEF\xBF\xBD\"}");
  broker->disconnect();
  EXPECT_EQ(transport->disconnects, 1);
}

// currentSocketPath follows the home in force at the time of the call, while socketPath keeps its
// first answer for the rest of the process.
TEST(EnvironmentTest, SocketPathIsUnderTheHomesApplicationSupportAndFixedOnce) {
  TemporaryHome home;
  EXPECT_EQ(Environment::currentSocketPath(), (home.path() / "Library/Application Support/Tovin/bridge.sock").string());
  // Fixed by the first call of the process (an earlier test's home, when tests share one).
  const std::string first = Environment::socketPath();
  // A second home would change the path if socketPath worked it out again.
  TemporaryHome another;
  EXPECT_EQ(Environment::socketPath(), first);
  // Equal addresses show that callers get a reference to one stored string, not a fresh copy.
  EXPECT_EQ(&Environment::socketPath(), &Environment::socketPath());
}

// ---- Over the real socket ----

class SocketBrokerTest : public testing::Test {
 protected:
  SocketBrokerTest() {
    auto owned = std::make_unique<UnixSocketTransport>(loopThread.loop(), path);
    transport = owned.get();
    broker = std::make_unique<MessageBroker>(std::move(owned), loopThread.loop());
  }

  TemporaryHome home;
  SystemLogCapture logs;
  LoopThread loopThread;
  // Built from `home`, so it must be declared after it. The constructor body runs after all member
  // initializers and can already use it.
  std::string path = (home.path() / "Library" / "Application Support" / "Tovin" / "bridge.sock").string();
  UnixSocketTransport* transport = nullptr;
  std::unique_ptr<MessageBroker> broker;
};

TEST_F(SocketBrokerTest, StaleSocketFileIsReplacedAtInitialize) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so a plain file is in place before
  // the broker starts.
  std::ofstream(path) << "stale";
  broker->initialize();
  // The server that starts removes the stale file; the replaced one, which never bound the
  // path, leaves whatever is there alone.
  EXPECT_EQ(logs.countExactly("Successfully removed socket file at: " + path), 0u);
  EXPECT_EQ(fs::status(path).type(), fs::file_type::socket);
  EXPECT_TRUE(logs.contains(LogLevel::info, ". File exists? true"));
}

TEST_F(SocketBrokerTest, MessagesTravelBothWays) {
  broker->sendMessage({MessageType::longTypingDetected});  // before initialize: nobody to send to
  broker->initialize();
  // The handler runs on the loop thread while the test thread polls `received`, so both sides take
  // this lock.
  std::mutex mutex;
  std::vector<Message> received;
  loopThread.loop().sync([&] {
    broker->setMessageHandler([&](const Message& m) {
      std::lock_guard lock(mutex);
      received.push_back(m);
    });
  });
  broker->sendMessage({MessageType::longTypingDetected});  // no client yet: returns, nothing sent

  SocketClient client(path);
  // Connecting on the client side does not mean the server has accepted yet, so wait for that
  // before exchanging messages.
  ASSERT_TRUE(eventually([&] { return transport->server().hasConnection(); }));
  // Three frames in one write; the undecodable one in the middle must not cost the request behind
  // it.
  client.send(heartbeat + "<||EOM||>hello<||EOM||>" + R"({"type":"get_downloaded_models","id":"4"})" + "<||EOM||>");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return received.size() == 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(received[0].type, MessageType::heartbeat);
    EXPECT_EQ(received[1].id, "4");
  }
  EXPECT_EQ(logs.messagesContaining("Unable to decode message: hello (").size(), 1u);

  // Infinity is refused like NaN. The next frame the client reads is the models reply, so nothing
  // of this message was sent.
  EXPECT_THROW(broker->sendMessage({MessageType::keyDown, std::nullopt, KeyDownPayload{"Escape", INFINITY}}), MessageCodingError);
  broker->sendMessage({MessageType::downloadedModels, "4", DownloadedModelsPayload{{{"parakeet", true}}}});
  EXPECT_EQ(client.readFrame(), R"({"type":"downloaded_models","id":"4","payload":{"models":{"parakeet":true}}})");

  broker->disconnect();
  EXPECT_TRUE(client.waitForClose());
  // Disconnecting also removes the socket file, not just the client's connection.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SocketBrokerTest, InitializeFailsWhenTheSocketCannotBeMade) {
  // The 150-character directory name alone is longer than a Unix socket address can hold (104
  // bytes on macOS), so no socket can be bound there.
  const std::string tooLong = (home.path() / std::string(150, 'x') / "bridge.sock").string();
  MessageBroker failing(std::make_unique<UnixSocketTransport>(loopThread.loop(), tooLong), loopThread.loop());
  EXPECT_THROW(failing.initialize(), SocketServerError);
}

}  // namespace message_broker_tests
