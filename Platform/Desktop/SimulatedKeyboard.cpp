#include "Platform/Desktop/SimulatedKeyboard.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "Platform/Runtime/SerialQueue.hpp"

namespace platform::desktop {
namespace {

// One tap's answer for one event; settled once, by the tap's callback or by a teardown.
class Verdict {
 public:
  void settle(bool swallow) {
    {
      std::lock_guard lock(mutex_);
      if (swallow_) return;
      swallow_ = swallow;
    }
    settled_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] { return swallow_.has_value(); });
    return *swallow_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  std::optional<bool> swallow_;
};

}  // namespace

// One tap: its callback, its inbox and its switches. Shared by the handle (and the thread that
// runs the tap) and, weakly, by the session, so either side may go first.
struct SimulatedKeyboard::TapCore {
  explicit TapCore(Callback function) : callback(std::move(function)) {}

  struct Item {
    KeyEvent event;
    std::shared_ptr<Verdict> verdict;  // null for disable notices, which have no answer
  };

  const Callback callback;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Item> inbox;
  bool enabled = false;
  bool stopped = false;
  bool running = false;

  // False when the tap does not take the event (off or ended): the event goes past it.
  bool offer(const KeyEvent& event, std::shared_ptr<Verdict> verdict) {
    {
      std::lock_guard lock(mutex);
      if (stopped || !enabled) return false;
      inbox.push_back({event, std::move(verdict)});
    }
    changed.notify_all();
    return true;
  }

  void disable(KeyEventType reason, bool sendNotice) {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      enabled = false;
      if (sendNotice) inbox.push_back({KeyEvent{reason, 0, 0, 0, false}, nullptr});
    }
    changed.notify_all();
  }

  void setEnabled(bool on) {
    std::lock_guard lock(mutex);
    if (!stopped) enabled = on;
  }

  bool isEnabled() const {
    std::lock_guard lock(mutex);
    return enabled;
  }

  bool isLive() const {
    std::lock_guard lock(mutex);
    return !stopped;
  }

  // The tap's loop, on the caller's thread: one callback at a time, in arrival order.
  void run() {
    std::unique_lock lock(mutex);
    if (running) return;
    running = true;
    for (;;) {
      changed.wait(lock, [&] { return stopped || !inbox.empty(); });
      if (stopped) break;
      Item item = std::move(inbox.front());
      inbox.pop_front();
      lock.unlock();
      const bool swallow = callback(item.event);
      if (item.verdict) item.verdict->settle(swallow);
      lock.lock();
    }
    running = false;
  }

  // Never waits: the callback in progress (if any) finishes on the tap's thread, and the loop
  // ends after it. Events still queued for the tap go past it.
  void stop() {
    std::deque<Item> unanswered;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      enabled = false;
      unanswered.swap(inbox);
    }
    changed.notify_all();
    for (auto& item : unanswered) {
      if (item.verdict) item.verdict->settle(false);
    }
  }
};

class SimulatedKeyboard::Tap final : public EventTapHandle {
 public:
  explicit Tap(std::shared_ptr<TapCore> core) : core_(std::move(core)) {}
  ~Tap() override { core_->stop(); }
  void setEnabled(bool enabled) override { core_->setEnabled(enabled); }
  bool isEnabled() const override { return core_->isEnabled(); }
  void run() override { core_->run(); }
  void stop() override { core_->stop(); }

 private:
  std::shared_ptr<TapCore> core_;
};

struct SimulatedKeyboard::Session {
  explicit Session(const Accessibility& ax) : accessibility(ax) {}

  const Accessibility& accessibility;
  mutable std::mutex mutex;  // guards the fields below
  std::vector<std::weak_ptr<TapCore>> taps;  // in creation order
  std::vector<KeyEvent> delivered;
  std::vector<PostedKeyEvent> posted;
  Receiver receiver;
  Receiver applicationInput;
  std::shared_ptr<Verdict> inFlight;  // the answer the event thread waits for
  bool closing = false;
  // Declared last: destroyed first, so queued routes still find the fields above.
  SerialQueue events{"simulated.session.events"};

  std::vector<std::shared_ptr<TapCore>> liveTapsNewestFirst() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<TapCore>> live;
    for (auto it = taps.rbegin(); it != taps.rend(); ++it) {
      if (auto core = it->lock()) live.push_back(std::move(core));
    }
    return live;
  }

  // Event thread.
  KeyEventFate route(const KeyEvent& event) {
    {
      std::lock_guard lock(mutex);
      if (closing) return KeyEventFate::delivered;  // the session is ending: nobody receives
    }
    for (const auto& tap : liveTapsNewestFirst()) {
      auto verdict = std::make_shared<Verdict>();
      {
        std::lock_guard lock(mutex);
        if (closing) return KeyEventFate::delivered;
        inFlight = verdict;
      }
      const bool swallowed = tap->offer(event, verdict) && verdict->wait();
      {
        std::lock_guard lock(mutex);
        inFlight.reset();
      }
      if (swallowed) return KeyEventFate::swallowed;
    }
    Receiver deliver;
    Receiver input;
    {
      std::lock_guard lock(mutex);
      delivered.push_back(event);
      deliver = receiver;
      input = applicationInput;
    }
    if (input) input(event);
    if (deliver) deliver(event);
    return KeyEventFate::delivered;
  }
};

SimulatedKeyboard::SimulatedKeyboard(const Accessibility& accessibility)
    : session_(std::make_shared<Session>(accessibility)) {}

SimulatedKeyboard::~SimulatedKeyboard() {
  std::shared_ptr<Verdict> waiting;
  {
    std::lock_guard lock(session_->mutex);
    session_->closing = true;
    waiting = session_->inFlight;
  }
  for (const auto& tap : session_->liveTapsNewestFirst()) tap->stop();
  if (waiting) waiting->settle(false);
}

std::unique_ptr<EventTapHandle> SimulatedKeyboard::createTap(Callback callback) {
  if (!session_->accessibility.isProcessTrusted()) return nullptr;
  auto core = std::make_shared<TapCore>(std::move(callback));
  std::lock_guard lock(session_->mutex);
  std::erase_if(session_->taps, [](const auto& tap) { return tap.expired(); });
  session_->taps.push_back(core);
  return std::make_unique<Tap>(std::move(core));
}

bool SimulatedKeyboard::post(const KeyEvent& event, EventTapLocation location) {
  {
    std::lock_guard lock(session_->mutex);
    if (session_->closing) return false;
    session_->posted.push_back({event, location});
  }
  session_->events.async([session = session_.get(), event] { session->route(event); });
  return true;
}

std::future<KeyEventFate> SimulatedKeyboard::inject(const KeyEvent& event) {
  auto fate = std::make_shared<std::promise<KeyEventFate>>();
  auto result = fate->get_future();
  session_->events.async([session = session_.get(), event, fate] { fate->set_value(session->route(event)); });
  return result;
}

void SimulatedKeyboard::disableTaps(KeyEventType reason, bool sendNotice) {
  for (const auto& tap : session_->liveTapsNewestFirst()) tap->disable(reason, sendNotice);
}

std::vector<KeyEvent> SimulatedKeyboard::deliveredEvents() const {
  std::lock_guard lock(session_->mutex);
  return session_->delivered;
}

void SimulatedKeyboard::setReceiver(Receiver receiver) {
  std::lock_guard lock(session_->mutex);
  session_->receiver = std::move(receiver);
}

void SimulatedKeyboard::setApplicationInput(Receiver input) {
  std::lock_guard lock(session_->mutex);
  session_->applicationInput = std::move(input);
}

std::vector<PostedKeyEvent> SimulatedKeyboard::postedEvents() const {
  std::lock_guard lock(session_->mutex);
  return session_->posted;
}

void SimulatedKeyboard::waitUntilIdle() { session_->events.sync([] {}); }

std::size_t SimulatedKeyboard::liveTapCount() const {
  std::size_t count = 0;
  for (const auto& tap : session_->liveTapsNewestFirst()) count += tap->isLive() ? 1 : 0;
  return count;
}

std::size_t SimulatedKeyboard::enabledTapCount() const {
  std::size_t count = 0;
  for (const auto& tap : session_->liveTapsNewestFirst()) count += tap->isEnabled() ? 1 : 0;
  return count;
}

}  // namespace platform::desktop
