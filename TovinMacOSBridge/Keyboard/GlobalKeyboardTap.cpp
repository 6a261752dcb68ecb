#include "TovinMacOSBridge/Keyboard/GlobalKeyboardTap.hpp"

#include <condition_variable>
#include <mutex>

#include "Platform/Runtime/SerialQueue.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

using platform::desktop::EventTapHandle;
using platform::desktop::KeyEvent;
using platform::desktop::KeyEventType;

namespace {

// One event waiting on the tap thread for the main thread's verdict. The wait ends when the
// main thread decides, when the tap is torn down, or when the main loop drops the work unrun.
class HandOff {
 public:
  void decide(bool swallow) {
    {
      std::lock_guard lock(mutex_);
      if (phase_ != Phase::waiting) return;
      phase_ = Phase::decided;
      swallow_ = swallow;
    }
    changed_.notify_all();
  }

  void abandon() {
    {
      std::lock_guard lock(mutex_);
      if (phase_ != Phase::waiting) return;
      phase_ = Phase::abandoned;
    }
    changed_.notify_all();
  }

  bool isAbandoned() const {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::abandoned;
  }

  // True when the event is to be swallowed; an abandoned event passes.
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return phase_ != Phase::waiting; });
    return phase_ == Phase::decided && swallow_;
  }

 private:
  enum class Phase { waiting, decided, abandoned };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = Phase::waiting;
  bool swallow_ = false;
};

// Rides along with the work posted to the main loop: when the loop destroys that work without
// running it (stopped or destroyed loop), the waiting tap thread is released.
struct AbandonUnlessDecided {
  explicit AbandonUnlessDecided(std::shared_ptr<HandOff> handOff) : handOff(std::move(handOff)) {}
  std::shared_ptr<HandOff> handOff;
  ~AbandonUnlessDecided() { handOff->abandon(); }
};

bool isDisableNotice(KeyEventType type) {
  return type == KeyEventType::tapDisabledByTimeout || type == KeyEventType::tapDisabledByUserInput;
}

}  // namespace

// Everything the tap thread touches. The installation step holds it strongly until the tap's
// loop has ended, so releasing the GlobalKeyboardTap while its callback runs frees nothing the
// tap thread still uses; the queue itself then goes away on its own thread.
struct GlobalKeyboardTap::State {
  State(platform::MainLoop& loop, platform::desktop::KeyboardEventTap& taps, platform::desktop::Accessibility& ax)
      : mainLoop(loop), eventTaps(taps), accessibility(ax), tapQueue("com.tovin.keyboardtap") {}

  platform::MainLoop& mainLoop;
  platform::desktop::KeyboardEventTap& eventTaps;
  platform::desktop::Accessibility& accessibility;
  TovinLogger& logger = TovinLogger::shared();
  platform::SerialQueue tapQueue;

  // Guards the fields below; held only for their reads and writes (and the non-blocking
  // enable and post calls that must not race a teardown), never across a wait or the loop.
  mutable std::mutex mutex;
  std::shared_ptr<EventTapHandle> eventTap;
  bool isRunning = false;
  bool isStopping = false;
  std::shared_ptr<HandOff> pending;  // the event the tap thread waits on, if any
  // start() calls so far, and how many of them stop() has cancelled: an installation that was
  // queued before a stop() must not bring the tap back afterwards.
  std::uint64_t startRequests = 0;
  std::uint64_t cancelledStarts = 0;

  void install(const std::weak_ptr<GlobalKeyboardTap>& owner, std::uint64_t generation);
  bool handleEvent(const std::weak_ptr<GlobalKeyboardTap>& owner, const KeyEvent& event);
  void handleTapDisabled();
  void tearDown();
};

void GlobalKeyboardTap::State::install(const std::weak_ptr<GlobalKeyboardTap>& owner, std::uint64_t generation) {
  {
    std::lock_guard lock(mutex);
    if (isRunning || generation <= cancelledStarts) return;
    isStopping = false;
  }
  // The callback runs on this thread, inside run() below, while this frame keeps `this` alive.
  std::shared_ptr<EventTapHandle> tap =
      eventTaps.createTap([this, owner](const KeyEvent& event) { return handleEvent(owner, event); });
  if (!tap) {
    logger.error("Failed to create event tap. Has accessibility permissions? " +
                 std::string(accessibility.isProcessTrusted() ? "true" : "false"));
    return;
  }
  {
    std::lock_guard lock(mutex);
    if (generation <= cancelledStarts) return;  // stopped while the tap was being created
    eventTap = tap;
    tap->setEnabled(true);
    isRunning = true;
  }
  tap->run();  // returns once a teardown has stopped the tap
}

bool GlobalKeyboardTap::State::handleEvent(const std::weak_ptr<GlobalKeyboardTap>& owner, const KeyEvent& event) {
  if (isDisableNotice(event.type)) {
    handleTapDisabled();
    return false;
  }
  const bool isInjected = event.sourceUserData == injectionMarker;
  auto handOff = std::make_shared<HandOff>();
  {
    std::lock_guard lock(mutex);
    if (isStopping || !eventTap) return false;
    pending = handOff;
    // Posted under the lock so that once a teardown has taken the lock, this thread never
    // touches the main loop again.
    mainLoop.post([owner, event, isInjected, guard = std::make_shared<AbandonUnlessDecided>(handOff)] {
      auto& decision = *guard->handOff;
      if (decision.isAbandoned()) return;
      auto tap = owner.lock();
      auto delegate = tap ? tap->delegate.lock() : nullptr;
      if (!delegate) return decision.decide(false);
      decision.decide(delegate->globalKeyboardTap(*tap, event.type, event.keyCode, event.flags, event, isInjected));
    });
  }
  const bool swallow = handOff->wait();
  std::lock_guard lock(mutex);
  if (pending == handOff) pending.reset();
  return swallow;
}

void GlobalKeyboardTap::State::handleTapDisabled() {
  const bool trusted = accessibility.isProcessTrusted();
  {
    std::lock_guard lock(mutex);
    if (isStopping || !eventTap) return;
    if (trusted) eventTap->setEnabled(true);
  }
  if (trusted) {
    logger.info("Re-enabled keyboard tap after system disabled it");
  } else {
    logger.warning("Accessibility permissions revoked — tearing down event tap");
    tearDown();
  }
}

void GlobalKeyboardTap::State::tearDown() {
  std::shared_ptr<EventTapHandle> tap;
  std::shared_ptr<HandOff> waiting;
  {
    std::lock_guard lock(mutex);
    cancelledStarts = startRequests;
    if (!isRunning) return;
    isStopping = true;
    tap = std::move(eventTap);
    waiting = std::move(pending);
    isRunning = false;
  }
  // Both calls return at once: the tap sees no further event and its loop ends after the
  // callback in progress, which the abandoned hand-off lets finish.
  tap->setEnabled(false);
  tap->stop();
  if (waiting) waiting->abandon();
}

GlobalKeyboardTap::GlobalKeyboardTap(platform::MainLoop& mainLoop, platform::desktop::KeyboardEventTap& eventTaps,
                                     platform::desktop::Accessibility& accessibility)
    : state_(std::make_shared<State>(mainLoop, eventTaps, accessibility)) {}

GlobalKeyboardTap::~GlobalKeyboardTap() { stop(); }

void GlobalKeyboardTap::start() {
  std::uint64_t generation;
  {
    std::lock_guard lock(state_->mutex);
    generation = ++state_->startRequests;
  }
  state_->tapQueue.async([owner = weak_from_this(), generation] {
    auto self = owner.lock();
    if (!self) return;
    auto state = self->state_;
    self.reset();  // the tap object itself must stay releasable while its loop runs
    state->install(owner, generation);
  });
}

void GlobalKeyboardTap::stop() { state_->tearDown(); }

void GlobalKeyboardTap::ensureEnabled() {
  const bool trusted = state_->accessibility.isProcessTrusted();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->isStopping || !state_->eventTap) return;
    if (trusted) state_->eventTap->setEnabled(true);
  }
  if (!trusted) {
    state_->logger.warning("Accessibility permissions revoked — tearing down event tap via heartbeat");
    state_->tearDown();
  }
}

bool GlobalKeyboardTap::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->isRunning;
}

bool GlobalKeyboardTap::isWaitingForMainLoop() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending != nullptr;
}

bool GlobalKeyboardTap::isOnTapQueue() const { return state_->tapQueue.isCurrent(); }

}  // namespace tovin
