#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tovin {

// Carries message texts between the broker and the main application.
class MessageTransport {
 public:
  virtual ~MessageTransport() = default;

  // Opens the transport; returns once it can take a client, throws when it cannot.
  virtual void initialize() = 0;
  // `handler` receives each incoming text on the main loop, in arrival order.
  virtual void subscribe(std::function<void(std::string text)> handler) = 0;
  // Hands a text to the transport without waiting for the peer; any thread.
  virtual void publish(std::string_view message) = 0;
  virtual void disconnect() = 0;
  // Same as publish(); part of the interface for callers that prefer it.
  virtual void publishAsync(std::string_view message) = 0;
};

}  // namespace tovin
