#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/Error.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

namespace platform::desktop {

enum class PulseErrorCase { noServer, connectionLost, timedOut, refused };

// A failure to reach the sound server or of a request to it; the detail is the server
// library's own text.
class PulseError : public CaseError<PulseErrorCase> {
 public:
  PulseError(PulseErrorCase kind, const std::string& detail);
  static const char* description(PulseErrorCase kind);
};

// The sample layout of a source as the server describes it, reduced to what capture needs.
struct PulseSampleSpec {
  int format = 0;  // the server library's sample format number
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  bool operator==(const PulseSampleSpec&) const = default;
};

// One source of the server: a microphone, or the monitor of an output (what it plays).
struct PulseSource {
  std::uint32_t index = 0;
  std::string name;         // stable across restarts of the server: our device uid
  std::string description;  // what the user sees
  bool monitor = false;
  PulseSampleSpec spec;
  std::vector<int> channelPositions;  // the library's channel position numbers, one per channel
  bool operator==(const PulseSource&) const = default;
};

// A connection to a PulseAudio-compatible sound server (PulseAudio itself or PipeWire's
// PulseAudio server), served by the library's threaded event loop: one thread, owned by the
// connection, started by connect() and joined by the destructor.
//
// The list of sources and the default source are kept up to date from the server's change
// events, so that reading them never waits for the server (the bridge's main loop reads them).
// Requests that must see the server's current state (the output device's volume) go to the
// server and wait a bounded time for the answer; they are meant for background queues.
//
// Once the server goes away the connection stays lost: the source list empties, requests fail
// at once, and listeners hear of it.
class PulseConnection {
 public:
  // Connects to `server` (a server string such as "unix:/run/user/1000/pulse/native"; nothing:
  // the library's own lookup, PULSE_SERVER first) and reads the sources. Never starts a
  // server. Throws PulseError when none answers within `timeout`.
  static std::shared_ptr<PulseConnection> connect(const std::optional<std::string>& server, Duration timeout);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // "<server name> <version>" as the server introduces itself.
  std::string serverDescription() const;
  bool isConnected() const { return connected_.load(); }

  // The sources as last reported (monitors included), in the server's order.
  std::vector<PulseSource> sources() const;
  // The server's default source, when it names one that exists.
  std::optional<PulseSource> defaultSource() const;

  // Called on the connection's thread after the sources or the default changed, and once when
  // the connection is lost. Listeners must be short and must not add or remove listeners.
  using ListenerId = std::uint64_t;
  ListenerId addListener(std::function<void()> listener);
  // Once this returns, the listener is not running and is not called again.
  void removeListener(ListenerId id);

  // How long a request to the server may take before it counts as failed.
  Duration requestTimeout() const { return requestTimeout_; }

  // ------------------------------------------------------------------------------------------
  // For the backends built on the connection.

  // Holds the event loop's lock: the library's objects may be used while it is held. Never
  // take it on the connection's own thread (callbacks already run under it).
  class Lock {
   public:
    explicit Lock(const PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };
  // Valid while the connection exists; use it only under a Lock.
  pa_context* context() const { return context_; }
  // The library's text for the context's last error (call under a Lock).
  std::string lastError() const;

  // What a request's callback fills in; backends derive from it to carry the answer's data.
  struct Answer {
    PulseConnection* connection = nullptr;
    bool done = false;  // guarded by the connection's waitMutex()
  };
  // One request and its answer. start() runs under the loop's lock and begins one operation
  // whose callback (on the connection's thread) fills `answer` and calls finish() on it.
  // Returns false when the connection is lost, the request could not be made, or no answer came
  // within requestTimeout() (the operation is then cancelled, so the callback never runs late).
  bool request(Answer& answer, const std::function<pa_operation*()>& start);
  // Marks `answer` done and wakes its requester; for the callbacks of request()'s operations.
  static void finish(Answer& answer);

  // Waits (bounded) until `ready` holds, checking it under waitMutex() each time a waiter is
  // woken; answers whether it holds. State that `ready` reads is written under waitMutex()
  // followed by notifyWaiters().
  bool waitFor(Duration timeout, const std::function<bool()>& ready);
  void notifyWaiters();
  std::mutex& waitMutex() const { return waitMutex_; }

 private:
  PulseConnection() = default;

  void open(const std::optional<std::string>& server, Duration timeout);
  // Connection's thread (or under the loop's lock): asks the server for its sources and
  // defaults again; the answers replace the cached view.
  void refresh();
  void publishSources(std::vector<PulseSource> sources);
  void publishServer(std::string description, std::string defaultSourceName);
  void connectionLost();
  void notifyListeners();

  struct Callbacks;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  Duration requestTimeout_{};
  // The context's last state (the library's number), for connect() to wait on.
  std::atomic<int> state_{0};
  std::atomic<bool> connected_{false};

  // Guards the cached view of the server.
  mutable std::mutex cacheMutex_;
  std::vector<PulseSource> sources_;
  std::string defaultSourceName_;
  std::string serverDescription_;
  bool haveSources_ = false;
  bool haveServer_ = false;
  // Sources gathered by a list request still arriving (connection's thread only).
  std::vector<PulseSource> incoming_;

  std::mutex listenerMutex_;
  std::map<ListenerId, std::function<void()>> listeners_;
  ListenerId nextListener_ = 1;

  mutable std::mutex waitMutex_;
  mutable std::condition_variable changed_;
};

}  // namespace platform::desktop
