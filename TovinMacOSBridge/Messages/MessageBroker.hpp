#pragma once

#include <functional>
#include <memory>

#include "Platform/Runtime/MainLoop.hpp"
#include "TovinMacOSBridge/Messages/Message.hpp"
#include "TovinMacOSBridge/Messages/BrokerError.hpp"
#include "TovinMacOSBridge/Messages/MessageTransport.hpp"

namespace tovin {

// The bridge's single entry and exit for messages. Inbound texts are decoded on the main loop
// and delivered to the handler in a later turn; undecodable ones are logged and dropped.
// Outbound messages are encoded on the caller's thread and handed to the transport.
class MessageBroker {
 public:
  using MessageHandler = std::function<void(const Message& message)>;

  MessageBroker(std::unique_ptr<MessageTransport> transport, platform::MainLoop& loop);
  ~MessageBroker();
  MessageBroker(const MessageBroker&) = delete;
  MessageBroker& operator=(const MessageBroker&) = delete;

  // Opens the transport and subscribes to it; throws the transport's error, and then nothing
  // is subscribed. Call once at launch, before announcing readiness.
  void initialize();

  // Encodes and publishes; returns once the text is handed over, whether or not a client is
  // connected. Throws MessageCodingError (a non-finite number, a payload that does not fit its
  // type) or BrokerError(encodingError); nothing is sent then. Any thread.
  void sendMessage(const Message& message);

  // Replaces the handler. Main loop only; a message is handed to the handler installed at the
  // moment of its delivery, and dropped when there is none.
  void setMessageHandler(MessageHandler handler);

  // Stops the transport (listener and client closed, socket file removed).
  void disconnect();

  MessageTransport& transport() { return *transport_; }

 private:
  struct Inbox;
  std::unique_ptr<MessageTransport> transport_;
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace tovin
