#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime/MainLoop.hpp"
#include "TovinMacOSBridge/MessageChannel.hpp"

namespace testing_support {

// A message channel in memory: records every message the bridge sends (encoded and decoded
// again, so an unencodable message fails like on the socket) and delivers test messages to the
// installed handler on the main loop.
class RecordingChannel : public tovin::MessageChannel {
 public:
  explicit RecordingChannel(platform::MainLoop& loop) : loop_(loop) {}

  // initialize() fails with this text when set.
  std::optional<std::string> initializeFailure;

  platform::Awaitable<void> initialize() override;
  void setMessageHandler(std::function<void(const tovin::Message&)> handler) override;
  void sendMessage(const tovin::Message& message) override;
  void disconnect() override { disconnected_ = true; }

  bool hasHandler() const;
  bool disconnected() const { return disconnected_; }
  // Posts `message` to the handler on the loop (dropped when none is installed then).
  void deliver(const tovin::Message& message);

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
  std::function<void(const tovin::Message&)> handler_;  // main loop only
  std::atomic<bool> disconnected_{false};
};

}  // namespace testing_support
