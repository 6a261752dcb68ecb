/*
 * Keeps a cached view of a sound server's sources and default source current from the library's
 * event loop thread. open() connects, subscribes to changes and waits for the first answers; later
 * change events call refresh(), whose replies reach publishSources() and publishServer(), and
 * these update the cache and tell the listeners. Callers read copies of the cache or use request()
 * for a bounded round trip. Where locks are held together, the order is the loop's lock, then
 * waitMutex_, then cacheMutex_. Code that waits for an answer must not hold the loop's lock, since
 * the callbacks need it.
 */
#include "Platform/Desktop/PulseConnection.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace platform::desktop {

namespace {

std::string textOr(const char* text, const char* fallback) { return text && *text ? text : fallback; }

bool hasEnded(int state) { return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED; }

}  // namespace

// With the detail "default server", timedOut reads "The sound server did not answer in time:
// default server"; without a detail the colon is left out.
PulseError::PulseError(PulseErrorCase kind, const std::string& detail)
    : CaseError(kind, detail.empty() ? description(kind) : std::string(description(kind)) + ": " + detail) {}

const char* PulseError::description(PulseErrorCase kind) {
  switch (kind) {
    case PulseErrorCase::noServer: return "No sound server answered";
    case PulseErrorCase::connectionLost: return "The connection to the sound server was lost";
    case PulseErrorCase::timedOut: return "The sound server did not answer in time";
    case PulseErrorCase::refused: return "The sound server refused the request";
  }
  return "Sound server failure";
}

// The library's C callbacks; each runs on the connection's thread with the loop's lock held.
struct PulseConnection::Callbacks {
  static void contextState(pa_context* context, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    const int state = pa_context_get_state(context);
    self->state_ = state;
    if (state == PA_CONTEXT_READY) self->connected_ = true;
    // exchange() lets a loss be announced once, and not at all for a context that fails before it
    // was ever ready: that failure is for open() to throw.
    if (hasEnded(state) && self->connected_.exchange(false)) self->connectionLost();
    self->notifyWaiters();
  }

  static void event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* data) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      static_cast<PulseConnection*>(data)->refresh();
    }
  }

  static void serverInfo(pa_context*, const pa_server_info* info, void* data) {
    if (!info) return;
    static_cast<PulseConnection*>(data)->publishServer(
        textOr(info->server_name, "sound server") + " " + textOr(info->server_version, "?"),
        textOr(info->default_source_name, ""));
  }

  // A successful list arrives as one call per source with endOfList 0, then a closing call with a
  // positive value. Entries gather in incoming_, so readers see the old list until the new one is
  // complete.
  static void sourceInfo(pa_context*, const pa_source_info* info, int endOfList, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    if (endOfList < 0) {
      // The list could not be read: keep the view we have.
      self->incoming_.clear();
      return;
    }
    if (endOfList > 0) {
      self->publishSources(std::move(self->incoming_));
      self->incoming_.clear();
      return;
    }
    PulseSource source;
    source.index = info->index;
    source.name = textOr(info->name, "");
    source.description = textOr(info->description, info->name ? info->name : "");
    source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    source.spec = {info->sample_spec.format, info->sample_spec.rate, info->sample_spec.channels};
    const auto& map = info->channel_map;
    source.channelPositions.assign(map.map, map.map + std::min<unsigned>(map.channels, PA_CHANNELS_MAX));
    self->incoming_.push_back(std::move(source));
  }
};

std::shared_ptr<PulseConnection> PulseConnection::connect(const std::optional<std::string>& server, Duration timeout) {
  // Owned before open() runs, so that a throw partway still reaches the destructor, which copes
  // with a missing loop or context.
  std::shared_ptr<PulseConnection> connection(new PulseConnection());
  connection->open(server, timeout);
  return connection;
}

void PulseConnection::open(const std::optional<std::string>& server, Duration timeout) {
  requestTimeout_ = timeout;
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) throw PulseError(PulseErrorCase::noServer, "cannot create the event loop");
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Tovin");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.tovin.bridge");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Tovin", properties);
  pa_proplist_free(properties);
  if (!context_) throw PulseError(PulseErrorCase::noServer, "cannot create a context");
  pa_context_set_state_callback(context_, &Callbacks::contextState, this);
  pa_context_set_subscribe_callback(context_, &Callbacks::event, this);
  // Never start a server of our own: without one the bridge uses its simulated devices.
  if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    throw PulseError(PulseErrorCase::noServer, pa_strerror(pa_context_errno(context_)));
  }
  if (pa_threaded_mainloop_start(loop_) < 0) throw PulseError(PulseErrorCase::noServer, "cannot start the event loop");

  // The limit holds for this wait and afresh for the one on the devices: with 2 s, connect() may
  // block for close to 4 s.
  if (!waitFor(timeout, [this] { return connected_ || hasEnded(state_); })) {
    throw PulseError(PulseErrorCase::timedOut, server.value_or("default server"));
  }
  if (!connected_) {
    Lock lock(*this);
    throw PulseError(PulseErrorCase::noServer, lastError());
  }
  {
    Lock lock(*this);
    // Subscribed before the first read: a source that appears in between raises an event and a
    // second read, where the reverse order could miss it.
    pa_operation* subscription = pa_context_subscribe(
        context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr);
    if (subscription) pa_operation_unref(subscription);
    refresh();
  }
  const bool loaded = waitFor(timeout, [this] {
    std::lock_guard cache(cacheMutex_);
    return (haveSources_ && haveServer_) || !connected_;
  });
  // A loss also ends the wait with true, so it is told apart before the time-out is considered.
  if (!connected_) throw PulseError(PulseErrorCase::connectionLost, "while reading the devices");
  if (!loaded) throw PulseError(PulseErrorCase::timedOut, "reading the devices");
}

// The context goes first, under the lock, so that no callback of ours runs again; then the
// loop's thread is joined.
PulseConnection::~PulseConnection() {
  if (!loop_) return;
  if (context_) {
    {
      Lock lock(*this);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    context_ = nullptr;
  }
  // The lock is released by now, as it must be: stopping waits for the loop's thread, which may
  // need the lock to finish.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

PulseConnection::Lock::Lock(const PulseConnection& connection) : loop_(connection.loop_) {
  pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

std::string PulseConnection::lastError() const { return pa_strerror(pa_context_errno(context_)); }

std::string PulseConnection::serverDescription() const {
  std::lock_guard lock(cacheMutex_);
  return serverDescription_;
}

std::vector<PulseSource> PulseConnection::sources() const {
  std::lock_guard lock(cacheMutex_);
  return sources_;
}

std::optional<PulseSource> PulseConnection::defaultSource() const {
  std::lock_guard lock(cacheMutex_);
  // Name and list arrive in separate answers, so for a moment the name may match no entry; that
  // counts as no default.
  for (const auto& source : sources_) {
    if (source.name == defaultSourceName_) return source;
  }
  return std::nullopt;
}

PulseConnection::ListenerId PulseConnection::addListener(std::function<void()> listener) {
  std::lock_guard lock(listenerMutex_);
  const ListenerId id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

// Waits for a round of notifyListeners() in progress, which holds the same mutex. The caller must
// therefore hold no lock that a listener wants.
void PulseConnection::removeListener(ListenerId id) {
  std::lock_guard lock(listenerMutex_);
  listeners_.erase(id);
}

void PulseConnection::notifyListeners() {
  std::lock_guard lock(listenerMutex_);
  for (auto& [id, listener] : listeners_) listener();
}

void PulseConnection::notifyWaiters() {
  // Taking the lock orders the wake-up after a waiter's check of its condition.
  { std::lock_guard lock(waitMutex_); }
  changed_.notify_all();
}

// `ready` may take cacheMutex_ but not the loop's lock, which callbacks hold while they ask for
// waitMutex_. It is checked a last time on a time-out, so a condition met just then still counts.
bool PulseConnection::waitFor(Duration timeout, const std::function<bool()>& ready) {
  std::unique_lock lock(waitMutex_);
  return changed_.wait_for(lock, timeout, ready);
}

bool PulseConnection::request(Answer& answer, const std::function<pa_operation*()>& start) {
  answer.connection = this;
  pa_operation* operation = nullptr;
  {
    Lock lock(*this);
    if (!connected_) return false;
    operation = start();
    if (!operation) return false;
  }
  waitFor(requestTimeout_, [&] { return answer.done || !connected_; });
  Lock lock(*this);
  // Under the loop's lock no callback is running: the answer either came or never will.
  bool done;
  {
    std::lock_guard wait(waitMutex_);
    done = answer.done;
  }
  // Cancelled before the caller gets `answer` back: a late callback would write to an object that
  // may no longer exist.
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

void PulseConnection::finish(Answer& answer) {
  {
    std::lock_guard lock(answer.connection->waitMutex_);
    answer.done = true;
  }
  // The callback still holds the loop's lock, which request() needs before it can return, so
  // `answer` is still there to be read.
  answer.connection->changed_.notify_all();
}

void PulseConnection::refresh() {
  // The unref gives up only our reference; the library keeps the operation until it is answered. A
  // query that cannot be started leaves its part of the cache unchanged.
  if (pa_operation* info = pa_context_get_server_info(context_, &Callbacks::serverInfo, this)) {
    pa_operation_unref(info);
  }
  if (pa_operation* list = pa_context_get_source_info_list(context_, &Callbacks::sourceInfo, this)) {
    pa_operation_unref(list);
  }
}

void PulseConnection::publishSources(std::vector<PulseSource> sources) {
  bool changed;
  {
    std::lock_guard lock(cacheMutex_);
    // The first list counts as a change even when it is empty; a later one equal to the cache
    // calls no listener.
    changed = !haveSources_ || sources != sources_;
    sources_ = std::move(sources);
    haveSources_ = true;
  }
  notifyWaiters();
  if (changed) notifyListeners();
}

void PulseConnection::publishServer(std::string description, std::string defaultSourceName) {
  bool changed;
  {
    std::lock_guard lock(cacheMutex_);
    // After the first answer only the default's name decides: a new description is stored without
    // calling the listeners.
    changed = !haveServer_ || defaultSourceName != defaultSourceName_;
    serverDescription_ = std::move(description);
    defaultSourceName_ = std::move(defaultSourceName);
    haveServer_ = true;
  }
  notifyWaiters();
  if (changed) notifyListeners();
}

void PulseConnection::connectionLost() {
  {
    std::lock_guard lock(cacheMutex_);
    // Emptied before the listeners run, so that they find no devices; contextState() wakes the
    // waiters afterwards.
    sources_.clear();
    defaultSourceName_.clear();
  }
  notifyListeners();
}

}  // namespace platform::desktop
