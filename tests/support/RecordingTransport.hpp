#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime/MainLoop.hpp"
#include "TovinMacOSBridge/Messages/MessageTransport.hpp"
#include "TovinMacOSBridge/Types.hpp"

namespace testing_support {

// A message transport in memory under the real broker: records every text the bridge
// publishes (decoded back into messages) and delivers test messages as frame texts on the main
// loop, as the socket transport does.
class RecordingTransport : public tovin::MessageTransport {
 public:
  explicit RecordingTransport(platform::MainLoop& loop) : loop_(loop) {}

  // initialize() fails with this text when set.
  std::optional<std::string> initializeFailure;

  void initialize() override;
  void subscribe(std::function<void(std::string text)> handler) override;
  void publish(std::string_view message) override;
  void publishAsync(std::string_view message) override { publish(message); }
  void disconnect() override { disconnected_ = true; }

  bool isSubscribed() const;
  bool disconnected() const { return disconnected_; }
  // Posts the message's text to the subscriber on the loop (dropped when none).
  void deliver(const tovin::Message& message);
  void deliverText(const std::string& text);

  std::vector<tovin::Message> sent() const;
  std::vector<tovin::Message> sentOfType(tovin::MessageType type) const;
  // Waits (bounded) until `count` messages of `type` were sent; returns them.
  std::vector<tovin::Message> waitFor(tovin::MessageType type, std::size_t count = 1,
                                      std::chrono::seconds limit = std::chrono::seconds(20));
  void clear();

 private:
  platform::MainLoop& loop_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<tovin::Message> sent_;
  std::function<void(std::string)> handler_;  // main loop only
  std::atomic<bool> disconnected_{false};
};

}  // namespace testing_support
