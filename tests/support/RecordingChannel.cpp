/*
 * Keeps sent messages under a mutex and signals each one, so a test thread can block in waitFor()
 * while the bridge sends. The handler has no lock: hasHandler() and deliver() reach it through the
 * main loop, and setMessageHandler() has to be called there.
 */
#include "tests/support/RecordingChannel.hpp"

#include "Platform/Runtime/Error.hpp"

namespace testing_support {

platform::Awaitable<void> RecordingChannel::initialize() {
  if (initializeFailure) throw platform::Error(*initializeFailure);
  co_return;
}

void RecordingChannel::setMessageHandler(std::function<void(const tovin::Message&)> handler) {
  handler_ = std::move(handler);
}

bool RecordingChannel::hasHandler() const { return loop_.sync([this] { return static_cast<bool>(handler_); }); }

void RecordingChannel::sendMessage(const tovin::Message& message) {
  tovin::Message roundTrip = tovin::decodeMessage(tovin::encodeMessage(message));
  {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(roundTrip));
  }
  changed_.notify_all();
}

void RecordingChannel::deliver(const tovin::Message& message) {
  // The message is captured by value because the handler runs later, when the caller's reference
  // may be gone.
  loop_.post([this, message] {
    if (handler_) handler_(message);
  });
}

std::vector<tovin::Message> RecordingChannel::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<tovin::Message> RecordingChannel::sentOfType(tovin::MessageType type) const {
  std::vector<tovin::Message> found;
  for (auto& message : sent()) {
    if (message.type == type) found.push_back(message);
  }
  return found;
}

std::vector<tovin::Message> RecordingChannel::waitFor(tovin::MessageType type, std::size_t count,
                                                      std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  auto matching = [&] {
    std::vector<tovin::Message> found;
    for (auto& message : sent_) {
      if (message.type == type) found.push_back(message);
    }
    return found;
  };
  // The wait gives up the mutex, so sendMessage() can add to the list. On a timeout the result is
  // shorter than count, which callers have to check.
  changed_.wait_for(lock, limit, [&] { return matching().size() >= count; });
  return matching();
}

void RecordingChannel::clear() {
  std::lock_guard lock(mutex_);
  sent_.clear();
}

}  // namespace testing_support
