#pragma once

#include <functional>

#include "Platform/Runtime/Coroutines.hpp"
#include "TovinMacOSBridge/Types.hpp"

namespace tovin {

// What the application delegate needs of the message broker: start listening, receive decoded
// messages on the main loop, send, and disconnect.
class MessageChannel {
 public:
  virtual ~MessageChannel() = default;

  // Completes once the socket listens; throws when it cannot.
  virtual platform::Awaitable<void> initialize() = 0;
  // Main loop only; replaces any earlier handler. Messages arrive on the main loop.
  virtual void setMessageHandler(std::function<void(const Message&)> handler) = 0;
  // Any thread. Throws when the message cannot be encoded; a message without a client is
  // dropped without failure.
  virtual void sendMessage(const Message& message) = 0;
  // Stops the socket server and removes the socket file.
  virtual void disconnect() = 0;
};

}  // namespace tovin
