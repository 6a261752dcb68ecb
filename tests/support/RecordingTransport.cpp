/*
 * Published texts are decoded and stored under a mutex, and waitFor() sleeps on a condition
 * variable until enough of one type are there. The other direction runs through the main loop,
 * where the handler is set, tested and called, so it needs no lock.
 */
#include "tests/support/RecordingTransport.hpp"

#include "Platform/Runtime/Error.hpp"

namespace testing_support {

void RecordingTransport::initialize() {
  if (initializeFailure) throw platform::Error(*initializeFailure);
}

void RecordingTransport::subscribe(std::function<void(std::string text)> handler) {
  loop_.sync([&] { handler_ = std::move(handler); });
}

bool RecordingTransport::isSubscribed() const { return loop_.sync([this] { return static_cast<bool>(handler_); }); }

void RecordingTransport::publish(std::string_view text) {
  tovin::Message message = tovin::decodeMessage(text);
  {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(message));
  }
  changed_.notify_all();
}

void RecordingTransport::deliver(const tovin::Message& message) { deliverText(tovin::encodeMessage(message)); }

void RecordingTransport::deliverText(const std::string& text) {
  // The text is copied because the task runs later, and the handler is looked up only then. The
  // transport must outlive tasks it has posted.
  loop_.post([this, text] {
    if (handler_) handler_(text);
  });
}

std::vector<tovin::Message> RecordingTransport::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<tovin::Message> RecordingTransport::sentOfType(tovin::MessageType type) const {
  std::vector<tovin::Message> found;
  for (auto& message : sent()) {
    if (message.type == type) found.push_back(message);
  }
  return found;
}

std::vector<tovin::Message> RecordingTransport::waitFor(tovin::MessageType type, std::size_t count,
                                                        std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  auto matching = [&] {
    std::vector<tovin::Message> found;
    for (auto& message : sent_) {
      if (message.type == type) found.push_back(message);
    }
    return found;
  };
  // The wait's result is dropped: after a timeout the list is shorter than `count`, and it can
  // also be longer, so callers check its size.
  changed_.wait_for(lock, limit, [&] { return matching().size() >= count; });
  return matching();
}

void RecordingTransport::clear() {
  std::lock_guard lock(mutex_);
  sent_.clear();
}

}  // namespace testing_support
